// Calibration files to tables: the columns of a line, the 79-character pieces, the numbers, and
// the values and cells made for every raw byte.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/calibration.h"
#include "telemetry/telemetry.h"

namespace satcon {
namespace {

// A line with each text placed at its column, blanks between, no line end.
std::string at(std::initializer_list<std::pair<std::size_t, std::string>> fields) {
  std::string line;
  for (const auto& [col, text] : fields) {
    if (line.size() < col) line.resize(col, ' ');
    line.replace(col, text.size(), text);
  }
  return line;
}

void expect_same_table(const ChannelTable& got, const ChannelTable& want) {
  for (int k = 0; k < kChannelCount; ++k) {
    const ChannelRecord& g = got.records[k];
    const ChannelRecord& w = want.records[k];
    SCOPED_TRACE("record " + std::to_string(k));
    EXPECT_EQ(g.loaded, w.loaded);
    EXPECT_EQ(g.number, w.number);
    EXPECT_STREQ(g.name, w.name);
    EXPECT_STREQ(g.units, w.units);
    EXPECT_EQ(g.a, w.a);
    EXPECT_EQ(g.b, w.b);
    EXPECT_EQ(g.c, w.c);
  }
  EXPECT_EQ(std::memcmp(got.records, want.records, sizeof got.records), 0);
  EXPECT_EQ(std::memcmp(got.cells, want.cells, sizeof got.cells), 0);
}

struct FieldCase {
  const char* what;
  std::string line;
  uint8_t number;
  const char* name;
  float a, b, c;
  const char* units;
};

TEST(ParseCalibration, FieldsAreScannedFromTheirOwnColumns) {
  const FieldCase cases[] = {
      {"every field in place", at({{0, "23"}, {6, "Battery Curr"}, {21, "-40.0"}, {34, "0.5"}, {46, "1e-3"}, {59, "mA"}}),
       0x23, "Battery Curr   ", -40.0f, 0.5f, 0.001f, "mA"},
      {"name cut at the first colon", at({{0, "1"}, {6, "Temp:deg:x"}, {21, "1"}}), 0x01, "Temp", 1.0f, 0, 0, ""},
      {"name without colon keeps 15 characters", at({{6, "QRSTUVWXYZqrstuvwxy"}}), 0, "QRSTUVWXYZqrstu", 0, 0, 0, ""},
      {"colon past column 20 does not cut", at({{6, "QRSTUVWXYZqrstu:"}}), 0, "QRSTUVWXYZqrstu", 0, 0, 0, ""},
      {"trailing blanks of the name stay", at({{6, "Temp"}, {21, "2"}}), 0, "Temp           ", 2.0f, 0, 0, ""},
      {"hex number with leading blanks", at({{0, "  2F"}}), 0x2F, "", 0, 0, 0, ""},
      {"hex number keeps its low 8 bits", at({{0, "1A5"}}), 0xA5, "", 0, 0, 0, ""},
      {"number running on over the next column", at({{0, "7"}, {6, "N:"}, {21, "1234567890123456"}}), 7, "N",
       1234567890123456.0f, 456.0f, 0, ""},
      {"field without a number is 0", at({{0, "7"}, {6, "N:"}, {21, "abc"}, {34, "-"}, {46, "."}}), 7, "N", 0, 0, 0, ""},
      {"blank number column scans on into the name", at({{6, "BEEF:"}}), 0xEF, "BEEF", 0, 0, 0, ""},
      {"units: first word, blanks skipped", at({{0, "7"}, {6, "N:"}, {59, "   V  more"}}), 7, "N", 0, 0, 0, "V"},
      {"units: at most 7 characters", at({{0, "7"}, {6, "N:"}, {59, "milliamps"}}), 7, "N", 0, 0, 0, "milliam"},
      {"line ending inside the name leaves the later fields empty", "05    Te", 0x05, "Te", 0, 0, 0, ""},
      {"empty line", "", 0, "", 0, 0, 0, ""},
  };
  for (const FieldCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (const char* end : {"\n", "\r\n", ""}) {
      if (tc.line.empty() && *end == '\0') continue;  // that would be an empty file
      ChannelTable table;
      std::memset(&table, 0xAB, sizeof table);  // shows that every byte is cleared or written
      parse_calibration(tc.line + end, table);
      const ChannelRecord& r = table.records[0];
      EXPECT_EQ(r.loaded, 1);
      EXPECT_EQ(r.number, tc.number);
      EXPECT_STREQ(r.name, tc.name);
      EXPECT_FLOAT_EQ(r.a, tc.a);
      EXPECT_FLOAT_EQ(r.b, tc.b);
      EXPECT_FLOAT_EQ(r.c, tc.c);
      EXPECT_STREQ(r.units, tc.units);
      EXPECT_EQ(r.units[7], '\0');
      EXPECT_EQ(r.units[8], '\0');
      EXPECT_EQ(r.last_raw, 0);
      EXPECT_EQ(table.records[1].loaded, 0);
    }
  }
}

struct LayoutCase {
  const char* what;
  std::string file;
  std::vector<std::string> names;  // the names of the loaded records in order; the rest unloaded
};

TEST(ParseCalibration, LinesAreReadSeventyNineCharactersAtATime) {
  const std::string c79 = at({{6, "L79"}, {78, "z"}});
  const std::string n79 = "L79" + std::string(12, ' ');
  const std::string n80 = "L80" + std::string(12, ' ');
  const std::string c80 = at({{6, "L80"}, {78, "z"}, {79, "      Rest"}});
  const LayoutCase cases[] = {
      {"empty file", "", {}},
      {"one line per record", "0     A\n1     B\n2     C\n", {"A", "B", "C"}},
      {"last line without a line end", "0     A\n1     B", {"A", "B"}},
      {"empty lines are records", "\n\n0     C\n", {"", "", "C"}},
      {"79 characters: the line end alone is the next record", c79 + "\n1     N\n", {n79, "", "N"}},
      {"79 characters and CR LF behave the same", c79 + "\r\n1     N\r\n", {n79, "", "N"}},
      {"79 characters at the end of the file", c79, {n79}},
      {"80 characters: the rest is the next record", c80 + "\n1     N\n", {n80, "Rest", "N"}},
      {"158 characters: two pieces and the line end", c79 + c79 + "\n", {n79, n79, ""}},
      {"CR inside a line is a character", "\r     A\r\n", {"A"}},
      {"Ctrl-Z ends the file", "0     A\n\x1a" "1     B\n", {"A"}},
  };
  for (const LayoutCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    ChannelTable table;
    parse_calibration(tc.file, table);
    for (int k = 0; k < kChannelCount; ++k) {
      SCOPED_TRACE("record " + std::to_string(k));
      if (k < static_cast<int>(tc.names.size())) {
        EXPECT_EQ(table.records[k].loaded, 1);
        EXPECT_EQ(table.records[k].name, tc.names[k]);
      } else {
        EXPECT_EQ(table.records[k].loaded, 0);
        EXPECT_STREQ(table.records[k].name, "");
      }
    }
  }
}

std::string numbered_lines(int count, const char* end) {
  std::string file;
  for (int k = 0; k < count; ++k) {
    std::string line =
        support::cal_line(k, "Chan " + std::to_string(k), k + 0.25, 2.0, -0.5, "V" + std::to_string(k % 10));
    line.pop_back();  // its line feed: the line end is the case's
    file += line + end;
  }
  return file;
}

TEST(ParseCalibration, CrLfFileLoadsLikeItsLfTwin) {
  ChannelTable lf, crlf;
  parse_calibration(numbered_lines(40, "\n"), lf);
  parse_calibration(numbered_lines(40, "\r\n"), crlf);
  expect_same_table(crlf, lf);
  EXPECT_EQ(lf.records[39].loaded, 1);
  EXPECT_STREQ(lf.records[39].name, "Chan 39        ");
  EXPECT_FLOAT_EQ(lf.records[39].a, 39.25f);
  EXPECT_FLOAT_EQ(lf.records[39].b, 2.0f);
  EXPECT_FLOAT_EQ(lf.records[39].c, -0.5f);
  EXPECT_STREQ(lf.records[39].units, "V9");
  EXPECT_EQ(lf.records[40].loaded, 0);
}

TEST(ParseCalibration, LinesPastEightyAreIgnored) {
  ChannelTable table;
  parse_calibration(numbered_lines(85, "\n"), table);
  for (int k = 0; k < kChannelCount; ++k) EXPECT_EQ(table.records[k].loaded, 1) << k;
  EXPECT_EQ(table.records[79].number, 79);
  EXPECT_STREQ(table.records[79].name, "Chan 79        ");
}

struct NumberCase {
  const char* field;  // the text from column 21 on
  float a;
};

TEST(ParseCalibration, CoefficientsAreDecimalNumbersOnly) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const NumberCase cases[] = {
      {"1e3", 1000.0f},
      {"-2.5", -2.5f},
      {"+.5", 0.5f},
      {" 7", 7.0f},             // leading blanks
      {"7.", 7.0f},
      {"2.5E-2", 0.025f},
      {"1.5V", 1.5f},           // the number ends where its characters end
      {"1e", 1.0f},             // an exponent needs digits
      {"1e+x", 1.0f},
      {"0x10", 0.0f},           // no hexadecimal: the 0 before the x is the number
      {"0x1p3", 0.0f},
      {"inf", 0.0f},            // words are no numbers
      {"-infinity", 0.0f},
      {"nan", 0.0f},
      {"NAN(123)", 0.0f},
      {"Infrared", 0.0f},       // a unit word in a number column
      {".", 0.0f},
      {"-", 0.0f},
      {"+-1", 0.0f},
      {"1e50", kInf},           // beyond the float range, as strtof gives it
      {"-1e50", -kInf},
      {"1000000000000000000000000000000000000000", kInf},
      {"1e-50", 0.0f},
      {"0.0000000000000000000000000000000000000000000000001", 0.0f},
      {"1e-40", 1e-40f},        // a denormal is still a number
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0f},
  };
  for (const NumberCase& tc : cases) {
    SCOPED_TRACE(tc.field);
    ChannelTable table;
    parse_calibration(at({{0, "7"}, {6, "N:"}, {21, tc.field}}) + "\n", table);
    EXPECT_EQ(table.records[0].a, tc.a);
    if (std::strlen(tc.field) < 13) {
      EXPECT_EQ(table.records[0].b, 0.0f);  // nothing of it reaches the next column
    }
  }

  ChannelTable table;
  parse_calibration(at({{21, "-0"}}) + "\n", table);
  EXPECT_TRUE(std::signbit(table.records[0].a));  // -0 stays negative zero, as strtof reads it
}

TEST(ParseCalibration, EveryRawByteHasItsValueAndCell) {
  ChannelTable table;
  std::memset(&table, 0x5A, sizeof table);
  parse_calibration(at({{0, "0"}, {6, "Temp"}, {21, "-40.0"}, {34, "0.5"}, {46, "0.001"}, {59, "C"}}) + "\n" +
                        at({{0, "1"}, {6, "Plain"}, {21, "2.5"}}) + "\n",
                    table);
  struct {
    int ch, raw;
    const char* cell;
  } cases[] = {
      {0, 0, "Temp           -40.000 C"},
      {0, 100, "Temp            20.000 C"},  // -40 + 0.5*100 + 0.001*100*100
      {0, 200, "Temp           100.000 C"},
      {1, 9, "Plain            2.500  "},  // empty units: a blank
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cell);
    const ChannelCells& cells = table.cells[tc.ch];
    EXPECT_EQ(std::string(cells.field[tc.raw], cells.cell_len[tc.raw]), tc.cell);
    EXPECT_EQ(std::string(cells.field[tc.raw], kCellFieldWidth),
              tc.cell + std::string(kCellFieldWidth - std::strlen(tc.cell), ' '));
  }
  for (int raw = 0; raw < kRawValues; ++raw) {
    const auto x = static_cast<float>(raw);
    EXPECT_EQ(table.cells[0].value[raw], ((0.001f * x) + 0.5f) * x + -40.0f) << raw;
    EXPECT_EQ(table.cells[1].value[raw], 2.5f) << raw;
  }
  // The cells of unloaded channels are cleared with them.
  const ChannelCells zero{};
  EXPECT_EQ(std::memcmp(&table.cells[2], &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&table.cells[kChannelCount - 1], &zero, sizeof zero), 0);
}

}  // namespace
}  // namespace satcon
