// The grid cells and the totals line are formatted by hand; printf with the original format
// strings is the reference they must match character for character.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
}

std::string printf_cell(const char* name, char unit, float v) {
  char want[kCellTextSize];
  std::snprintf(want, sizeof want, "%-14.14s %7.3f %c", name, static_cast<double>(v), unit);
  return want;
}

std::string fast_cell(ChannelTable& table, const char* name, const char* units, float v) {
  set_value_record(table, name, units, v);
  CurrentTotals totals;
  char cell[kCellTextSize];
  decode_tlm_channel(kCh, 1, table, totals, cell);
  return cell;
}

std::string describe(float v) {
  char s[64];
  std::snprintf(s, sizeof s, "%.9g (bits %08x)", static_cast<double>(v), std::bit_cast<uint32_t>(v));
  return s;
}

const float kTrickyValues[] = {
    0.0f, -0.0f,
    0.0005f, 0.0015f, 2.5005f, 123.4565f,      // decimal ties that are not binary ties
    0.0625f, 0.1875f, -0.3125f, 2.0625f,       // binary ties: round half to even
    0.0004999f, -0.0004f, -0.0005f,            // round to zero, negative ones keep the sign
    -999.9995f, 999.9995f, 9999.9995f, -99.9999f,
    1234.5f, 16777216.0f, 1e7f, -1e7f, 1e10f, 3.4e38f, -3.4e38f, Limits::max(), Limits::lowest(),
    Limits::min(), -Limits::min(), Limits::denorm_min(), -Limits::denorm_min(), 1e-40f,
    Limits::infinity(), -Limits::infinity(),
    Limits::quiet_NaN(), -Limits::quiet_NaN(), Limits::signaling_NaN(),
    std::bit_cast<float>(0x7fc12345u), std::bit_cast<float>(0xffc00001u), std::bit_cast<float>(0xff800001u),
};

TEST(CellText, TrickyValuesMatchPrintf) {
  struct {
    const char* name;
    const char* units;
    char unit;  // what the cell shows
  } names[] = {
      {"Temp", "C", 'C'},
      {"", "mA", 'm'},                       // empty name: all blanks
      {"ABCDEFGHIJKLMN", "V", 'V'},          // exactly the name width
      {"Quadratic Chann", "%", '%'},         // cut to 14
      {"NoUnits", "", ' '},                  // empty units show a blank
  };
  ChannelTable table;
  table.clear();
  for (const auto& n : names) {
    for (const float v : kTrickyValues) {
      SCOPED_TRACE(std::string(n.name) + " " + describe(v));
      const std::string want = printf_cell(n.name, n.unit, v);
      EXPECT_EQ(fast_cell(table, n.name, n.units, v), want);

      // The grid field is the cell padded to 25 and three blanks, whatever the cell's length.
      FrameBuffer buf;
      buf.bytes[20] = kCh;
      buf.bytes[21] = 1;
      TextScreen screen;
      CurrentTotals totals;
      decode_tlm_frame(buf, 22, table, totals, screen);
      char field[32];
      std::snprintf(field, sizeof field, "%-25.25s   ", want.c_str());
      EXPECT_EQ(screen.text_at(3, 27, 28), field);
      EXPECT_EQ(screen.text_at(3, 55, 26), std::string(26, ' '));
    }
  }
}

TEST(CellText, RandomFloatsMatchPrintf) {
  std::mt19937 rng(0x5A7C0);
  struct {
    const char* what;
    float (*draw)(std::mt19937&);
  } ranges[] = {
      {"every bit pattern", [](std::mt19937& g) { return std::bit_cast<float>(static_cast<uint32_t>(g())); }},
      {"+-1", [](std::mt19937& g) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(g); }},
      {"+-1000", [](std::mt19937& g) { return std::uniform_real_distribution<float>(-1e3f, 1e3f)(g); }},
      {"+-1e7", [](std::mt19937& g) { return std::uniform_real_distribution<float>(-1e7f, 1e7f)(g); }},
      {"near decimal ties", [](std::mt19937& g) {
         // (k + 0.5) / 1000 and its float neighbours, where the third decimal is decided.
         const int k = std::uniform_int_distribution<int>(-10'000'000, 10'000'000)(g);
         const float tie = static_cast<float>((k + 0.5) / 1000.0);
         const int step = std::uniform_int_distribution<int>(-1, 1)(g);
         return step == 0 ? tie : std::nextafter(tie, static_cast<float>(step) * Limits::infinity());
       }},
      {"small magnitudes", [](std::mt19937& g) {
         // Exponents from 2^-30 to 2^4: zeros, the smallest shown values and their signs.
         const float m = std::uniform_real_distribution<float>(-1.0f, 1.0f)(g);
         return std::ldexp(m, std::uniform_int_distribution<int>(-30, 4)(g));
       }},
  };
  ChannelTable table;
  table.clear();
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.what);
    for (int i = 0; i < 60'000; ++i) {
      const float v = r.draw(rng);
      ASSERT_EQ(fast_cell(table, "Channel", "mA", v), printf_cell("Channel", 'm', v)) << describe(v);
    }
  }
}

TEST(CellText, TotalsLineMatchesPrintf) {
  // Values for 23h, 26h, 2Dh and 2Eh; their sums stay short enough to keep the line on its row.
  std::vector<float> values = {0.0f, -0.0f, 0.0005f, 0.0015f, 2.5005f, 0.0625f, -0.0004f, 49.9995f,
                               Limits::denorm_min(), Limits::infinity(), -Limits::infinity(),
                               Limits::quiet_NaN(), -Limits::quiet_NaN()};
  std::mt19937 rng(0x707A1);
  std::uniform_real_distribution<float> moderate(-50.0f, 50.0f);
  for (int i = 0; i < 200; ++i) values.push_back(moderate(rng));
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);

  ChannelTable table;
  table.clear();
  const int channels[] = {0x23, 0x26, 0x2D, 0x2E};
  for (int round = 0; round < 20'000; ++round) {
    FrameBuffer buf;
    int len = 20;
    for (const int ch : channels) {
      ChannelRecord& r = table.records[ch];
      r.c = values[pick(rng)];
      r.b = -0.0f;
      r.a = -0.0f;
      r.loaded = 1;
      buf.bytes[len++] = static_cast<uint8_t>(ch);
      buf.bytes[len++] = 1;
    }
    TextScreen screen;
    CurrentTotals totals;
    decode_tlm_frame(buf, len, table, totals, screen);

    const auto shown = [](float v) { return v == 0.0f ? 0.0 : static_cast<double>(v); };
    char want[128];
    const int n = std::snprintf(want, sizeof want, "Total Array C=%6.3f Bat Ch Cur=%6.3f Ifb=%6.3f I+10V=%6.3f",
                                shown(totals.total_array_c), shown(totals.bat_ch_cur), shown(totals.ifb),
                                shown(totals.i_plus_10v));
    ASSERT_LE(n, 71);
    ASSERT_EQ(screen.text_at(24, 10, 71), want + std::string(static_cast<std::size_t>(71 - n), ' '))
        << describe(table.records[0x23].c) << " " << describe(table.records[0x26].c) << " "
        << describe(table.records[0x2D].c) << " " << describe(table.records[0x2E].c);
  }
}

}  // namespace
}  // namespace satcon
