// Telemetry frames to values, grid cells and the totals line; status frames to fields and the
// status line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/calibration.h"
#include "telemetry/telemetry.h"

namespace satcon {
namespace {

void set_record(ChannelTable& table, int ch, const char* name, const char* units, float a, float b = 0,
                float c = 0) {
  ChannelRecord& r = table.records[ch];
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.units, sizeof r.units, "%s", units);
  r.a = a;
  r.b = b;
  r.c = c;
  r.loaded = 1;
  calibrate_channel(table, ch);
}

// A telemetry frame as format_frame leaves it: 20 header bytes, then the pairs, then 0.
// Returns its length.
int tlm_frame(FrameBuffer& buf, const std::vector<int>& pairs) {
  std::memset(buf.bytes, 0, sizeof buf.bytes);
  int len = 20;
  for (int v : pairs) buf.bytes[len++] = static_cast<uint8_t>(v);
  return len;
}

std::string cell_of(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals) {
  char cell[kCellTextSize];
  std::memset(cell, 'x', sizeof cell);
  decode_tlm_channel(ch, raw, table, totals, cell);
  return cell;
}

TEST(DecodeTlmChannel, CellText) {
  ChannelTable table;
  table.clear();
  set_record(table, 5, "Temp", "C", -40.0f, 0.5f, 0.0f);
  set_record(table, 6, "Quadratic Chann", "mA", 1.0f, 0.25f, 0.001f);
  set_record(table, 7, "NoUnits", "", 2.5f);
  set_record(table, 8, "Wide", "V", 1e10f);
  set_record(table, 9, "Neg", "V", -3.0f);
  struct {
    int ch;
    uint8_t raw;
    const char* cell;
  } cases[] = {
      {5, 100, "Temp            10.000 C"},            // -40 + 0.5 * 100
      {5, 0, "Temp           -40.000 C"},             // raw 0 gives a exactly
      {6, 200, "Quadratic Chan  91.000 m"},           // ((0.001*200)+0.25)*200 + 1, units' first char
      {7, 3, "NoUnits          2.500  "},             // empty units shows as a blank, not a NUL
      {8, 1, "Wide           1000000000"},            // cut to 25 characters
      {9, 1, "Neg             -3.000 V"},
      {10, 1, ""},                                     // not loaded
      {80, 1, ""},                                     // past the table
      {255, 1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ch);
    CurrentTotals totals;
    EXPECT_EQ(cell_of(tc.ch, tc.raw, table, totals), tc.cell);
    if (tc.ch < kChannelCount) {
      EXPECT_EQ(table.records[tc.ch].last_raw, table.records[tc.ch].loaded ? tc.raw : 0);
    }
  }
}

TEST(DecodeTlmChannel, TotalsFollowTheChannelTable) {
  ChannelTable table;
  table.clear();
  for (int ch : {0x23, 0x26, 0x27, 0x2B, 0x2C, 0x2D, 0x2E}) set_record(table, ch, "I", "A", 0.0f, 0.01f);
  set_record(table, 0x25, "I", "A", 0.0f, 0.01f);
  const CurrentTotals start{1.0f, 2.0f, 3.0f, 4.0f};
  struct {
    int ch;
    uint8_t raw;  // y = raw / 100
    CurrentTotals want;
  } cases[] = {
      {0x23, 150, {1.0f, -1.5f, 3.0f, 1.5f}},
      {0x26, 50, {0.5f, 2.0f, 3.0f, 4.0f}},
      {0x27, 50, {1.5f, 2.0f, 3.0f, 4.0f}},
      {0x2B, 50, {1.5f, 2.0f, 3.0f, 4.0f}},
      {0x2D, 250, {1.0f, 2.0f, 1.5f, 2.5f}},  // ifb = 2.5 - 1.0; i+10v = 4 - 1.5
      {0x2E, 25, {1.0f, 2.25f, 3.0f, 4.0f}},
      {0x25, 99, start},  // neighbours of the current channels change nothing
      {0x2C, 99, start},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ch);
    CurrentTotals t = start;
    cell_of(tc.ch, tc.raw, table, t);
    EXPECT_FLOAT_EQ(t.total_array_c, tc.want.total_array_c);
    EXPECT_FLOAT_EQ(t.bat_ch_cur, tc.want.bat_ch_cur);
    EXPECT_FLOAT_EQ(t.ifb, tc.want.ifb);
    EXPECT_FLOAT_EQ(t.i_plus_10v, tc.want.i_plus_10v);
  }

  // Negative values count as 0 in the sums.
  set_record(table, 0x26, "I", "A", -5.0f);
  set_record(table, 0x23, "I", "A", -5.0f);
  CurrentTotals t = start;
  cell_of(0x26, 0, table, t);
  cell_of(0x23, 0, table, t);
  EXPECT_EQ(t.total_array_c, 0.0f);
  EXPECT_EQ(t.bat_ch_cur, 0.0f);
  EXPECT_EQ(t.i_plus_10v, 0.0f);
}

class DecodeTlmFrame : public ::testing::Test {
 protected:
  void SetUp() override { table.clear(); }
  void decode(const std::vector<int>& pairs) {
    const int len = tlm_frame(buf, pairs);
    decode_tlm_frame(buf, len, table, totals, screen);
  }
  std::string totals_line() const { return screen.text_at(24, 10, 62); }

  FrameBuffer buf;
  ChannelTable table;
  CurrentTotals totals;
  TextScreen screen;
};

TEST_F(DecodeTlmFrame, TotalsLineOfTheWorkedExample) {
  const std::pair<int, float> values[] = {{0x23, 1.0f}, {0x26, 2.0f}, {0x27, 0.5f}, {0x2D, 3.0f}, {0x2E, 0.25f}};
  std::vector<int> pairs;
  for (auto [ch, a] : values) {
    set_record(table, ch, "Current", "A", a);
    pairs.insert(pairs.end(), {ch, 7});
  }
  decode(pairs);
  EXPECT_EQ(totals_line(), "Total Array C= 2.500 Bat Ch Cur=-0.750 Ifb= 0.500 I+10V= 0.500");
  EXPECT_EQ(screen.text_at(24, 1, 9), std::string(9, ' '));
}

TEST_F(DecodeTlmFrame, ZeroSumsPrintWithoutMinusSign) {
  set_record(table, 0x23, "Batt", "A", -2.0f);  // -pos(y) is -0.0
  decode({0x23, 9});
  EXPECT_EQ(totals_line(), "Total Array C= 0.000 Bat Ch Cur= 0.000 Ifb= 0.000 I+10V= 0.000");
}

TEST_F(DecodeTlmFrame, OnlyUpdatesFromChannel23hOnReachTheLine) {
  set_record(table, 0x26, "Array", "A", 2.0f);
  set_record(table, 0x2E, "Batt", "A", 1.0f);
  totals = {9.0f, 9.0f, 9.0f, 9.0f};
  screen.gotoxy(13, 53);
  screen.write(std::string(28, 'x'));  // where the cell of 23h goes

  decode({0x26, 1, 0x2E, 1});  // no 23h: sums change, no line
  EXPECT_EQ(totals_line(), std::string(62, ' '));
  EXPECT_FLOAT_EQ(totals.total_array_c, 2.0f);

  // 23h is not loaded: its cell is blank, yet it resets the sums and brings the line.
  decode({0x26, 1, 0x23, 1, 0x2E, 1});
  EXPECT_EQ(totals_line(), "Total Array C= 0.000 Bat Ch Cur= 1.000 Ifb= 0.000 I+10V= 0.000");
  EXPECT_EQ(screen.text_at(13, 53, 28), std::string(28, ' '));
}

TEST_F(DecodeTlmFrame, ShortFrames) {
  set_record(table, 3, "Odd", "V", 1.0f, 1.0f);
  decode({});
  EXPECT_EQ(screen, TextScreen());  // 20 bytes: nothing printed

  // 21 bytes: the last channel pairs with the 0 after the frame, whatever the buffer held.
  buf.bytes[21] = 0x55;
  const int len = 21;
  buf.bytes[20] = 3;
  decode_tlm_frame(buf, len, table, totals, screen);
  EXPECT_EQ(screen.text_at(3, 1, 28), "Odd              1.000 V    ");
  EXPECT_EQ(table.records[3].last_raw, 0);
}

TEST_F(DecodeTlmFrame, GridPositions) {
  for (int ch = 0; ch < kChannelCount; ++ch) set_record(table, ch, ("Ch" + std::to_string(ch)).c_str(), "V", float(ch));
  struct {
    int ch, row, col;
  } cases[] = {
      {0, 2, 1}, {1, 2, 27}, {2, 2, 53}, {35, 13, 53}, {66, 24, 1}, {68, 24, 53}, {69, 25, 1}, {70, 25, 27},
      {72, 25, 1},  // clamped to the last row
      {79, 25, 27},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ch);
    screen = TextScreen();
    decode({tc.ch, 0});
    char want[kCellTextSize];
    CurrentTotals scratch;
    decode_tlm_channel(tc.ch, 0, table, scratch, want);
    EXPECT_EQ(screen.text_at(tc.row, tc.col, 28), std::string(want) + std::string(28 - std::strlen(want), ' '));
  }

  // Each field runs two columns into the next cell's place; the later print shows there.
  screen = TextScreen();
  decode({1, 0, 0, 0});
  EXPECT_EQ(screen.text_at(2, 1, 54), "Ch0              0.000 V    " "1              1.000 V    ");
}

TEST_F(DecodeTlmFrame, CellEndingInColumn80ScrollsTheWholeScreen) {
  set_record(table, 0, "Top", "V", 1.0f);
  set_record(table, 71, "Last", "V", 2.0f);
  decode({0, 0, 71, 0});
  EXPECT_EQ(screen.text_at(1, 1, 24), "Top              1.000 V");
  EXPECT_EQ(screen.text_at(24, 53, 28), "Last             2.000 V    ");
  EXPECT_EQ(screen.row_text(25), std::string(80, ' '));
}

TEST_F(DecodeTlmFrame, LineEndsInANameActAsTheConsoleOutputDoes) {
  // A CR back to column 1 of the cell's row, an LF down a row: the rest of the cell follows.
  set_record(table, 1, "Ab\rCd", "V", 1.0f);
  set_record(table, 4, "Ef\nGh", "V", 2.0f);
  decode({1, 0, 4, 0});
  EXPECT_EQ(screen.text_at(2, 27, 4), "Ab  ");
  EXPECT_EQ(screen.text_at(2, 1, 24), "Cd            1.000 V   ");
  EXPECT_EQ(screen.text_at(3, 27, 4), "Ef  ");
  EXPECT_EQ(screen.text_at(4, 1, 24), "Gh            2.000 V   ");
}

TEST(TlmFrameValues, EveryPairInFrameOrder) {
  ChannelTable table;
  table.clear();
  set_record(table, 5, "Temp", "C", -40.0f, 0.5f);
  set_record(table, 79, "Last", "V", 1.0f, 1.0f);
  FrameBuffer buf;
  // Channel 5 twice, one unloaded, two past the table, the last channel of the table, and an
  // odd last channel number whose raw value is the 0 after the frame (whatever the buffer holds).
  const int len = tlm_frame(buf, {5, 100, 6, 9, 80, 1, 255, 2, 5, 0, 79, 254, 5});
  buf.bytes[len] = 0x77;
  TlmValue values[kMaxTlmPairs];
  ASSERT_EQ(tlm_frame_values(buf, len, table, values, kMaxTlmPairs), 7);
  const struct {
    int channel;
    uint8_t raw;
    bool calibrated;
    float value;
  } want[] = {{5, 100, true, 10.0f}, {6, 9, false, 0}, {80, 1, false, 0}, {255, 2, false, 0},
              {5, 0, true, -40.0f},  {79, 254, true, 255.0f}, {5, 0, true, -40.0f}};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i].channel, want[i].channel);
    EXPECT_EQ(values[i].raw, want[i].raw);
    EXPECT_EQ(values[i].calibrated, want[i].calibrated);
    if (want[i].calibrated) {
      EXPECT_EQ(values[i].value, want[i].value);
      EXPECT_EQ(values[i].record, &table.records[want[i].channel]);
    } else {
      EXPECT_EQ(values[i].record, nullptr);
    }
  }
  // Values are read, not recorded: last_raw is the grid's business.
  EXPECT_EQ(table.records[5].last_raw, 0);

  // A short array gets the first pairs only.
  TlmValue two[3];
  two[2].channel = -7;
  EXPECT_EQ(tlm_frame_values(buf, len, table, two, 2), 2);
  EXPECT_EQ(two[1].channel, 6);
  EXPECT_EQ(two[2].channel, -7);
  EXPECT_EQ(tlm_frame_values(buf, len, table, two, 0), 0);

  // No pairs in 20 bytes or fewer; the longest frame holds kMaxTlmPairs, and a length beyond
  // the buffer reads no further.
  EXPECT_EQ(tlm_frame_values(buf, 20, table, values, kMaxTlmPairs), 0);
  EXPECT_EQ(tlm_frame_values(buf, 3, table, values, kMaxTlmPairs), 0);
  EXPECT_EQ(tlm_frame_values(buf, kMaxFrameLength, table, values, kMaxTlmPairs), kMaxTlmPairs);
  EXPECT_EQ(tlm_frame_values(buf, kMaxFrameLength + 50, table, values, kMaxTlmPairs), kMaxTlmPairs);
  EXPECT_EQ(kMaxTlmPairs, 140);
}

TEST_F(DecodeTlmFrame, ValuesAreWhatTheGridShows) {
  // 60 loaded channels with names, units and coefficients of every kind, then unloaded ones.
  std::string file;
  const char* units[] = {"V", "mA", "", "C"};
  for (int ch = 0; ch < 60; ++ch) {
    file += support::cal_line(ch, "Channel " + std::to_string(ch), -20.0 + ch, 0.37 * (ch % 7) - 1.0, (ch % 5) * 1e-3,
                              units[ch % 4]);
  }
  parse_calibration(file, table);
  // Channels 0-65 fill rows 2-23 without overlapping the totals line; 81 lands on row 25.
  std::vector<int> pairs;
  for (int ch = 0; ch <= 65; ++ch) pairs.insert(pairs.end(), {ch, (ch * 37 + 11) % 256});
  pairs.insert(pairs.end(), {81, 5});
  decode(pairs);

  TlmValue values[kMaxTlmPairs];
  const int n = tlm_frame_values(buf, 20 + static_cast<int>(pairs.size()), table, values, kMaxTlmPairs);
  ASSERT_EQ(n, 67);
  for (int i = 0; i < n; ++i) {
    const TlmValue& v = values[i];
    SCOPED_TRACE(v.channel);
    EXPECT_EQ(v.calibrated, v.channel < 60);
    char cell[kCellTextSize] = "";
    if (v.calibrated) {
      const char unit = v.record->units[0] != '\0' ? v.record->units[0] : ' ';
      std::snprintf(cell, sizeof cell, "%-14.14s %7.3f %c", v.record->name, static_cast<double>(v.value), unit);
    }
    const int row = std::min(2 + v.channel / 3, kScreenRows);
    const int col = 1 + 26 * (v.channel % 3);
    EXPECT_EQ(screen.text_at(row, col, 25), cell + std::string(25 - std::strlen(cell), ' '));
    if (v.calibrated) {
      EXPECT_EQ(table.records[v.channel].last_raw, v.raw);
    }
  }
}

// A status frame: `bytes` at their offsets, `info_text` from offset 16, 0 after `len`.
struct StatusFrame {
  FrameBuffer buf;
  int len = 0;
  int info = 16;
};

StatusFrame binary_status(std::initializer_list<std::pair<int, int>> bytes, int len = 37) {
  StatusFrame f;
  for (auto [off, v] : bytes) f.buf.bytes[off] = static_cast<uint8_t>(v);
  f.len = len;
  return f;
}

// The information text with each field placed at its offset, blanks between.
StatusFrame text_status(std::initializer_list<std::pair<int, const char*>> fields) {
  StatusFrame f;
  std::string info = ">STATUS";
  for (auto [off, s] : fields) {
    if (info.size() < static_cast<std::size_t>(off)) info.resize(off, ' ');
    info.replace(off, std::strlen(s), s);
  }
  std::memcpy(f.buf.bytes + 16, info.data(), info.size());
  f.len = 16 + static_cast<int>(info.size());
  f.buf.bytes[f.len] = 0;
  return f;
}

TEST(DecodeStatusFrame, LinesBySatellite) {
  const StatusFrame example = binary_status({{27, 0x02}, {26, 0x1A}, {29, 0x80}, {23, 0x5C}});
  const StatusFrame all_fields =
      binary_status({{27, 0x00}, {26, 0xF7}, {29, 0x7F}, {23, 0x05}, {32, 3}, {33, 0x1F}, {34, 0xAB}, {35, 7}, {36, 0x0C}});
  // Stale bytes past a short frame read as 0.
  const StatusFrame short_binary = binary_status({{27, 0x03}, {26, 0x02}, {32, 9}, {33, 9}, {34, 9}, {35, 9}, {36, 9}}, 30);
  const StatusFrame text = text_status({{9, "5C"}, {18, "1A"}, {21, "01"}, {27, "80"}});
  const StatusFrame spaced = text_status({{9, "  5"}, {18, "zz"}, {21, "123"}, {27, " 7F"}});
  StatusFrame no_info = text;
  no_info.info = -1;
  StatusFrame cut = text;  // the information text ends at its first zero byte
  cut.buf.bytes[16 + 20] = 0;

  struct {
    const char* what;
    int sat;
    const StatusFrame& frame;
    const char* line;
  } cases[] = {
      {"worked example", kPacsat, example, "TXA:1 TXB:0 TX Pwr:A SbT:0 BCR:5C SCR:0 LP:0 HI:0 BT: 0 WC: 0"},
      {"every binary field", kPacsat, all_fields, "TXA:1 TXB:1 TX Pwr:7 SbT:1 BCR: 5 SCR:7 LP:3 HI:1F BT:AB WC: C"},
      {"short binary frame", kPacsat, short_binary, "TXA:0 TXB:0 TX Pwr:2 SbT:1 BCR: 0 SCR:0 LP:0 HI:0 BT: 0 WC: 0"},
      {"DOVE does not invert", kDove, text, "TXA:1 TXB:0 TX Pwr:A SbT:0 BCR:5C"},
      {"WEBER inverts", kWeber, text, "TXA:0 TXB:1 TX Pwr:A, BCR:5C"},
      {"LUSAT inverts", kLusat, text, "TXA:0 TXB:1 TX Pwr:A, BCR:5C"},
      {"blanks, no digits, two digits at most", kDove, spaced, "TXA:0 TXB:1 TX Pwr:0 SbT:1 BCR: 5"},
      {"no information field", kDove, no_info, "TXA:0 TXB:0 TX Pwr:0 SbT:1 BCR: 0"},
      {"text ends before the fields", kDove, cut, "TXA:0 TXB:0 TX Pwr:A SbT:1 BCR:5C"},
      {"no information field, inverted", kWeber, no_info, "TXA:1 TXB:1 TX Pwr:0, BCR: 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TextScreen screen;
    screen.gotoxy(25, 1);
    screen.write(std::string(79, 'x'));
    FrameText ft;
    decode_status_frame(tc.frame.buf, tc.frame.len, tc.frame.info, tc.sat, ft, screen);
    const std::string line = tc.line;
    EXPECT_EQ(std::string(ft.text), line);
    EXPECT_EQ(ft.len, line.size());
    std::string want = line + std::string(36 - std::min<std::size_t>(36, line.size()), ' ');
    want += std::string(79 - want.size(), 'x') + " ";
    EXPECT_EQ(screen.row_text(25), want);
    EXPECT_EQ(screen.text_at(24, 1, 80), std::string(80, ' '));

    // The fields come out of the line again, name by name, in line order.
    StatusField fields[kMaxStatusFields];
    const int n = status_frame_fields(tc.frame.buf, tc.frame.len, tc.frame.info, tc.sat, fields, kMaxStatusFields);
    EXPECT_EQ(n, static_cast<int>(std::count(line.begin(), line.end(), ':')));
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(fields[i].name);
      at = line.find(std::string(fields[i].name) + ":", at);
      ASSERT_NE(at, std::string::npos);
      at += std::strlen(fields[i].name) + 1;
      EXPECT_EQ(std::strtoul(line.c_str() + at, nullptr, 16), fields[i].value);
    }
  }
}

TEST(StatusFrameFields, NamesBySatellite) {
  const StatusFrame f = binary_status({{27, 0x02}, {26, 0x1A}, {29, 0x80}, {23, 0x5C}, {36, 0x0C}});
  const struct {
    int sat;
    std::vector<std::string> names;
  } cases[] = {
      {kPacsat, {"TXA", "TXB", "TX Pwr", "SbT", "BCR", "SCR", "LP", "HI", "BT", "WC"}},
      {kDove, {"TXA", "TXB", "TX Pwr", "SbT", "BCR"}},
      {kWeber, {"TXA", "TXB", "TX Pwr", "BCR"}},
      {kLusat, {"TXA", "TXB", "TX Pwr", "BCR"}},
      {kNoSatellite, {}},
      {-1, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sat);
    StatusField fields[kMaxStatusFields + 1];
    fields[kMaxStatusFields] = {"sentinel", 99};
    const int n = status_frame_fields(f.buf, f.len, f.info, tc.sat, fields, kMaxStatusFields);
    ASSERT_EQ(n, static_cast<int>(tc.names.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(fields[i].name, tc.names[i]);
    EXPECT_STREQ(fields[kMaxStatusFields].name, "sentinel");
  }

  // A short array gets the first fields only.
  StatusField two[3] = {{"", 0}, {"", 0}, {"untouched", 7}};
  EXPECT_EQ(status_frame_fields(f.buf, f.len, f.info, kPacsat, two, 2), 2);
  EXPECT_STREQ(two[0].name, "TXA");
  EXPECT_EQ(two[0].value, 1u);
  EXPECT_STREQ(two[1].name, "TXB");
  EXPECT_EQ(two[1].value, 0u);
  EXPECT_STREQ(two[2].name, "untouched");
  EXPECT_EQ(status_frame_fields(f.buf, f.len, f.info, kPacsat, two, 0), 0);
}

TEST(DecodeStatusFrame, NoSatelliteOnlyBlanksTheStart) {
  const StatusFrame f = binary_status({{27, 0x02}});
  TextScreen screen;
  screen.gotoxy(25, 1);
  screen.write(std::string(79, 'x'));
  FrameText ft;
  std::snprintf(ft.text, sizeof ft.text, "frame text");
  ft.len = 10;
  decode_status_frame(f.buf, f.len, f.info, kNoSatellite, ft, screen);
  EXPECT_EQ(screen.row_text(25), std::string(36, ' ') + std::string(43, 'x') + " ");
  EXPECT_STREQ(ft.text, "frame text");
}

}  // namespace
}  // namespace satcon
