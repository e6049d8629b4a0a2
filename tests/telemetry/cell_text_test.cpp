// Grid cells of extreme values from the tables made at load time: each cell cut, padded and as
// long as printf makes it, through decode_tlm_channel and on the grid alike.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "telemetry/telemetry.h"

namespace satcon {
namespace {

using Limits = std::numeric_limits<float>;

constexpr int kCh = 4;  // grid row 3, column 27: the field neither wraps nor scrolls

// The record gives y = ((c*1) + -0) * 1 + -0 at raw 1: exactly c, -0.0 and NaN signs included.
void set_value_record(ChannelTable& table, const char* name, const char* units, float v) {
  ChannelRecord& r = table.records[kCh];
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.units, sizeof r.units, "%s", units);
  r.c = v;
  r.b = -0.0f;
  r.a = -0.0f;
  r.loaded = 1;
  calibrate_channel(table, kCh);
}

std::string describe(float v) {
  char s[64];
  std::snprintf(s, sizeof s, "%.9g (bits %08x)", static_cast<double>(v), std::bit_cast<uint32_t>(v));
  return s;
}

// Values whose "%7.3f" is shorter than, as long as, or longer than the room left in 25
// characters, and the spellings that are not digits.
const float kTrickyValues[] = {
    0.0f, -0.0f, -0.0004f,                            // a negative zero keeps its sign
    9.9995f, -99.9999f, 999.9995f, -999.9995f,        // rounding adds a digit
    1234.5f, 16777216.0f, -1e7f, 1e10f, 3.4e38f, Limits::max(), Limits::lowest(),  // cut to 25
    Limits::denorm_min(), -Limits::denorm_min(),
    Limits::infinity(), -Limits::infinity(),
    Limits::quiet_NaN(), -Limits::quiet_NaN(), std::bit_cast<float>(0xffc00001u),
};

TEST(CellText, TrickyValuesMatchPrintf) {
  struct {
    const char* name;
    const char* units;
    char unit;  // what the cell shows
  } names[] = {
      {"Temp", "C", 'C'},
      {"", "mA", 'm'},                // empty name: all blanks
      {"ABCDEFGHIJKLMN", "V", 'V'},   // exactly the name width
      {"Quadratic Chann", "%", '%'},  // cut to 14
      {"NoUnits", "", ' '},           // empty units show a blank
  };
  auto storage = std::make_unique<ChannelTable>();
  ChannelTable& table = *storage;
  table.clear();
  for (const auto& n : names) {
    for (const float v : kTrickyValues) {
      SCOPED_TRACE(std::string(n.name) + " " + describe(v));
      char want[kCellTextSize];
      std::snprintf(want, sizeof want, "%-14.14s %7.3f %c", n.name, static_cast<double>(v), n.unit);
      set_value_record(table, n.name, n.units, v);

      CurrentTotals totals;
      char cell[kCellTextSize];
      decode_tlm_channel(kCh, 1, table, totals, cell);
      EXPECT_EQ(std::string(cell), want);
      EXPECT_EQ(std::bit_cast<uint32_t>(table.cells[kCh].value[1]), std::bit_cast<uint32_t>(v)) << "y itself";

      // The grid field is the cell padded to 25 and three blanks, whatever the cell's length.
      FrameBuffer buf;
      buf.bytes[20] = kCh;
      buf.bytes[21] = 1;
      TextScreen screen;
      decode_tlm_frame(buf, 22, table, totals, screen);
      char field[32];
      std::snprintf(field, sizeof field, "%-25.25s   ", want);
      EXPECT_EQ(screen.text_at(3, 27, 28), field);
      EXPECT_EQ(screen.text_at(3, 55, 26), std::string(26, ' '));
    }
  }
}

TEST(CellText, TotalsLineMatchesPrintf) {
  // Sums short enough to keep the line on its row, and the spellings that are not digits.
  const float values[] = {0.0f,       -0.0f,      0.0005f, 0.0015f, 2.5005f, 0.0625f, -0.0004f, 49.9995f, -7.25f,
                          999.9995f, Limits::denorm_min(), Limits::infinity(), -Limits::infinity(),
                          Limits::quiet_NaN(), -Limits::quiet_NaN()};
  auto storage = std::make_unique<ChannelTable>();
  ChannelTable& table = *storage;
  table.clear();
  const int channels[] = {0x23, 0x26, 0x2D, 0x2E};
  for (const float v : values) {
    for (const float w : values) {
      SCOPED_TRACE(describe(v) + " " + describe(w));
      FrameBuffer buf;
      int len = 20;
      for (const int ch : channels) {
        ChannelRecord& r = table.records[ch];
        r.c = ch == 0x2D ? w : v;
        r.b = -0.0f;
        r.a = -0.0f;
        r.loaded = 1;
        calibrate_channel(table, ch);
        buf.bytes[len++] = static_cast<uint8_t>(ch);
        buf.bytes[len++] = 1;
      }
      TextScreen screen;
      CurrentTotals totals;
      decode_tlm_frame(buf, len, table, totals, screen);

      // A sum that is zero shows without a minus sign.
      const auto shown = [](float x) { return x == 0.0f ? 0.0 : static_cast<double>(x); };
      char want[128];
      const int n = std::snprintf(want, sizeof want, "Total Array C=%6.3f Bat Ch Cur=%6.3f Ifb=%6.3f I+10V=%6.3f",
                                  shown(totals.total_array_c), shown(totals.bat_ch_cur), shown(totals.ifb),
                                  shown(totals.i_plus_10v));
      ASSERT_LE(n, 71);
      EXPECT_EQ(screen.text_at(24, 10, 71), want + std::string(static_cast<std::size_t>(71 - n), ' '));
    }
  }
}

}  // namespace
}  // namespace satcon
