// Reading element sets: the fields, the forms of a file, and each way a set is refused (by set,
// line and column) while the sets around it are still read.
#include <gtest/gtest.h>

#include <string>

#include "orbit/orbit.h"

using namespace satcon::orbit;

namespace {

const std::string kDoveName = "DOVE";
const std::string kDove1 = "1 20440U 90005E   26354.43871202  .00000102  00000-0  54811-4 0  9997";
const std::string kDove2 = "2 20440  98.0402  60.1184 0011211 205.7902 154.2703 14.33371094153989";
const std::string kLusat = "LUSAT\n"
                           "1 20442U 90005G   26354.66890014  .00000091  00000-0  48935-4 0  9993\n"
                           "2 20442  98.0461  62.4409 0012401 199.9955 160.0421 14.33792218154163\n";

// The line with columns from `column` (1-based) replaced and its checksum made right again.
std::string edit(std::string line, int column, const std::string& text) {
  line.replace(static_cast<std::size_t>(column - 1), text.size(), text);
  int sum = 0;
  for (int i = 0; i < 68; ++i) {
    const char c = line[static_cast<std::size_t>(i)];
    if (c >= '0' && c <= '9') sum += c - '0';
    if (c == '-') ++sum;
  }
  line[68] = static_cast<char>('0' + sum % 10);
  return line;
}

TEST(Tle, ReadsTheFields) {
  const TleText t = read_tles(kDoveName + "\n" + kDove1 + "\n" + kDove2 + "\n");
  ASSERT_TRUE(t.errors.empty()) << t.errors[0].message();
  ASSERT_EQ(t.sets.size(), 1u);
  const ElementSet& s = t.sets[0];
  EXPECT_EQ(s.name, "DOVE");
  EXPECT_EQ(s.catalog_number, 20440);
  EXPECT_EQ(s.epoch_year, 2026);
  EXPECT_DOUBLE_EQ(s.epoch_days, 354.43871202);
  EXPECT_DOUBLE_EQ(s.ndot, 0.00000102);
  EXPECT_DOUBLE_EQ(s.nddot, 0.0);
  EXPECT_DOUBLE_EQ(s.bstar, 0.54811e-4);
  EXPECT_DOUBLE_EQ(s.inclination, 98.0402);
  EXPECT_DOUBLE_EQ(s.raan, 60.1184);
  EXPECT_DOUBLE_EQ(s.eccentricity, 0.0011211);
  EXPECT_DOUBLE_EQ(s.arg_perigee, 205.7902);
  EXPECT_DOUBLE_EQ(s.mean_anomaly, 154.2703);
  EXPECT_DOUBLE_EQ(s.mean_motion, 14.33371094);
  EXPECT_EQ(s.revolution, 15398);
  // 2026 day 354.43871202 is 20 December 10:31:44.718528 UTC.
  EXPECT_NEAR(s.epoch_unix(), 1797762704.718528, 1e-4);
}

TEST(Tle, ReadsEveryFormOfAFile) {
  const struct {
    const char* what;
    std::string text;
    const char* first_name;
  } cases[] = {
      {"two-line form", kDove1 + "\n" + kDove2 + "\n" + kLusat, ""},
      {"CR LF, blank lines, trailing blanks", kDoveName + "  \r\n\r\n" + kDove1 + "   \r\n" + kDove2 +
                                                  "\r\n\n" + kLusat, "DOVE"},
      {"Space-Track's 0 before the name", "0 DOVE\n" + kDove1 + "\n" + kDove2 + "\n" + kLusat, "DOVE"},
      {"no line end at the end", kDoveName + "\n" + kDove1 + "\n" + kDove2 + "\n" +
                                     kLusat.substr(0, kLusat.size() - 1), "DOVE"},
  };
  for (const auto& c : cases) {
    const TleText t = read_tles(c.text);
    EXPECT_TRUE(t.errors.empty()) << c.what << ": " << t.errors[0].message();
    ASSERT_EQ(t.sets.size(), 2u) << c.what;
    EXPECT_EQ(t.sets[0].name, c.first_name) << c.what;
    EXPECT_EQ(t.sets[0].catalog_number, 20440) << c.what;
    EXPECT_EQ(t.sets[1].name, "LUSAT") << c.what;
  }
}

TEST(Tle, RefusesABadSetByLineAndColumnAndReadsTheOthers) {
  const struct {
    const char* what;
    std::string line1, line2;
    const char* message;
  } cases[] = {
      {"checksum of line 1", kDove1.substr(0, 68) + "3", kDove2,
       "element set DOVE (text line 1), line 1, column 69: the checksum is 3, the line's digits "
       "give 7"},
      {"checksum of line 2", kDove1, kDove2.substr(0, 68) + "0",
       "element set DOVE (text line 1), line 2, column 69: the checksum is 0, the line's digits "
       "give 9"},
      {"line 2 numbered 3", kDove1, edit(kDove2, 1, "3"),
       "element set DOVE (text line 1), line 2, column 1: the line should begin with 2"},
      {"line 1 numbered 2", edit(kDove1, 1, "2"), kDove2,
       "element set DOVE (text line 1), line 1, column 1: line 1 should follow the name, but text "
       "line 2 does not begin with \"1 \""},
      {"the lines swapped", kDove2, kDove1,
       "element set DOVE (text line 1), line 1, column 1: line 1 should follow the name, but text "
       "line 2 does not begin with \"1 \""},
      {"catalog numbers differ", kDove1, edit(kDove2, 3, "20441"),
       "element set DOVE (text line 1), line 2, column 3: the catalog number 20441 differs from "
       "line 1's 20440"},
      {"inclination out of range", kDove1, edit(kDove2, 9, "198.0402"),
       "element set DOVE (text line 1), line 2, column 9: the inclination 198.04 is out of range "
       "(0 to 180)"},
      {"a letter in the eccentricity", kDove1, edit(kDove2, 27, "00112X1"),
       "element set DOVE (text line 1), line 2, column 27: the eccentricity \"00112X1\" is not "
       "seven digits"},
      {"a drag term without its exponent", edit(kDove1, 54, " 548110 "), kDove2,
       "element set DOVE (text line 1), line 1, column 54: the drag term B* \" 548110 \" is not a "
       "number of the form 12345-6"},
      {"epoch day 0", edit(kDove1, 21, "000.43871202"), kDove2,
       "element set DOVE (text line 1), line 1, column 21: the epoch day 0.438712 is out of range "
       "(1 to 367)"},
      {"a line cut short", kDove1.substr(0, 60), kDove2,
       "element set DOVE (text line 1), line 1, column 61: the line ends after 60 characters; an "
       "element line has 69"},
      {"mean motion zero", kDove1, edit(kDove2, 53, " 0.00000000"),
       "element set DOVE (text line 1), line 2, column 53: the mean motion (revolutions a day) 0 "
       "is out of range (0.001 to 20)"},
      // Perigee far inside the Earth: SGP4's error code at epoch.
      {"a decayed orbit", kDove1, edit(edit(kDove2, 27, "3000000"), 44, "000.0000"),
       "element set DOVE (text line 1): SGP4 refuses it at its epoch: the orbit has decayed (it "
       "passes inside the Earth)"},
  };
  for (const auto& c : cases) {
    const TleText t = read_tles(kDoveName + "\n" + c.line1 + "\n" + c.line2 + "\n" + kLusat);
    ASSERT_EQ(t.errors.size(), 1u) << c.what;
    EXPECT_EQ(t.errors[0].message(), c.message) << c.what;
    ASSERT_EQ(t.sets.size(), 1u) << c.what;
    EXPECT_EQ(t.sets[0].name, "LUSAT") << c.what;
  }
}

TEST(Tle, NamesASetWithoutANameByItsNumberOrItsPlace) {
  TleText t = read_tles(kDove1.substr(0, 68) + "0\n" + kDove2 + "\n" + kLusat);
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].message(),
            "element set (text line 1), line 1, column 69: the checksum is 0, the line's digits give 7");
  t = read_tles(kDove1 + "\n" + kDove2.substr(0, 68) + "0\n" + kLusat);
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].set, "catalog number 20440");
  EXPECT_EQ(t.sets.size(), 1u);
  // A name at the end with nothing after it.
  t = read_tles(kLusat + "DOVE\n");
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].message(),
            "element set DOVE (text line 4), line 1, column 1: line 1 is missing at the end of the text");
  EXPECT_EQ(t.sets.size(), 1u);
}

}  // namespace
