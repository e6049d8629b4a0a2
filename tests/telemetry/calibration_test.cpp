#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/calibration.h"
#include "telemetry/satellite.h"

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
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/satcon-cal-XXXXXX";
    const char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = p ? p : "";
  }
  ~TempDir() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    for (const std::string& d : dirs_) ::rmdir(d.c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void write(const char* name, const std::string& content) {
    const std::string f = path_ + "/" + name;
    std::FILE* out = std::fopen(f.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    std::fclose(out);
    files_.push_back(f);
  }
  void mkdir(const char* name) {
    const std::string d = path_ + "/" + name;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    dirs_.push_back(d);
  }

 private:
  std::string path_;
  std::vector<std::string> files_, dirs_;
};

TEST(CalibrationDir, LoadsTheSatellitesFileFromItsDirectory) {
  TempDir dir;
  const std::string content = numbered_lines(12, "\r\n");
  dir.write("WEBER", content);
  CalibrationDir source(dir.path());
  ChannelTable got, want;
  std::memset(&got, 0x5A, sizeof got);
  ASSERT_TRUE(source.load_calibration(kWeber, got));
  parse_calibration(content, want);
  expect_same_table(got, want);
  EXPECT_EQ(got.records[11].loaded, 1);
}

TEST(CalibrationDir, DefaultAndEmptyDirectoryMeanTheCurrentOne) {
  TempDir dir;
  dir.write("DOVE", "00    Here\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ChannelTable a, b;
  const bool loaded_default = CalibrationDir().load_calibration(kDove, a);
  const bool loaded_empty = CalibrationDir("").load_calibration(kDove, b);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(loaded_default);
  ASSERT_TRUE(loaded_empty);
  EXPECT_STREQ(a.records[0].name, "Here");
  EXPECT_STREQ(b.records[0].name, "Here");
}

TEST(CalibrationDir, LongFileGivesTheSameTableAsTheWholeText) {
  // Lines of 78 characters and CR LF use the most bytes per record; garbage after the 80th
  // record must not matter.
  std::string content;
  for (int k = 0; k < 200; ++k) content += at({{0, std::to_string(k % 100)}, {6, "Chan"}, {21, std::to_string(k)}, {77, "z"}}) + "\r\n";
  TempDir dir;
  dir.write("LUSAT", content);
  ChannelTable got, want;
  ASSERT_TRUE(CalibrationDir(dir.path()).load_calibration(kLusat, got));
  parse_calibration(content, want);
  expect_same_table(got, want);
  EXPECT_FLOAT_EQ(got.records[79].a, 79.0f);
}

TEST(CalibrationDir, UnreadableFileFailsWithErrnoAndLeavesTheTable) {
  TempDir dir;
  dir.mkdir("DOVE");
  CalibrationDir source(dir.path());
  ChannelTable table;
  parse_calibration("0     Keep\n", table);

  errno = 0;
  EXPECT_FALSE(source.load_calibration(kPacsat, table));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(source.load_calibration(kDove, table));  // a directory opens but does not read
  EXPECT_EQ(errno, EISDIR);
  EXPECT_STREQ(table.records[0].name, "Keep");
}

}  // namespace
}  // namespace satcon
