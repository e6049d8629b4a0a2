/*
 * Exercises the parsing of COM settings strings such as "COM1:4800,N,8,1" and the one-line summary
 * printed from the result. The tests feed text through one helper that runs the parser on a
 * private writable buffer and hands back its message, the parsed settings and the text as the
 * parser left it. A second helper formats those settings, so a table row can check parsing and
 * printing together.
 */
#include "tnc/port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace satcon {
namespace {

// Checks a heap copy of exactly the string's size, so that a read past its terminator shows up
// under AddressSanitizer.
struct Checked {
  // Null when the string was accepted. Tests read it after check() has freed its buffer, so it
  // must not point into the parsed text.
  const char* message;
  ComSettings settings;
  std::string upper;
};

// The parser upper-cases its argument in place, hence the writable copy; the text is captured only
// after the call so that it shows that change.
Checked check(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  Checked c{};
  c.message = check_com_settings(copy.data(), c.settings);
  c.upper = copy.data();
  return c;
}

// The returned count excludes the terminator. The expected lines are at most 24 characters, so 64
// bytes never cut one short.
std::string summary(const ComSettings& s) {
  char buf[64];
  const int n = format_settings_summary(s, buf, sizeof buf);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  return buf;
}

// The expected byte packs the codes as baud << 5 | parity << 3 | stop << 2 | word. For 9600,E,7,2
// that is 7, 3, 1 and 2: 0xE0 + 0x18 + 0x04 + 0x02 = 0xFE. The summary prints it in hex without
// padding, so 0x0F appears as "f".
TEST(ComSettings, AcceptedFormsGiveSummaryAndInitByte) {
  struct Case {
    const char* text;
    int port_index;
    unsigned init_byte;
    const char* summary;
  };
  const Case cases[] = {
      {"COM1:4800,N,8,1", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},  // the default
      {"COM2:9600,E,7,2", 1, 0xFE, "     COM2:96,E,7,2 = fe\n"},
      {"com1:4800,n,8,1", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},  // lower case
      {"COM1:48,N,8,1", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},    // two characters count
      {"COM1:4800,NONE,8,1", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},
      {"COM1:4800,N,8,1,X", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},  // the rest is not read
      {"COM1:4800,N,8,1X", 0, 0xC3, "     COM1:48,N,8,1 = c3\n"},
      {"COM8:110,O,8,2", 7, 0x0F, "     COM8:11,O,8,2 = f\n"},
      {"XYZ3:1200,E,7,1", 2, 0x9A, "     COM3:12,E,7,1 = 9a\n"},  // before the digit: ignored
      {"COM1:150,O,7,1", 0, 0x2A, "     COM1:15,O,7,1 = 2a\n"},
      {"COM1:300,N,8,1", 0, 0x43, "     COM1:30,N,8,1 = 43\n"},
      {"COM1:600,N,8,1", 0, 0x63, "     COM1:60,N,8,1 = 63\n"},
      {"COM1:2400,N,8,1", 0, 0xA3, "     COM1:24,N,8,1 = a3\n"},
      {"COM1:4800,EVEN,7BITS,2STOP", 0, 0xDE, "     COM1:48,E,7,2 = de\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Checked r = check(c.text);
    ASSERT_EQ(r.message, nullptr) << r.message;
    EXPECT_EQ(r.settings.port_index, c.port_index);
    EXPECT_EQ(r.settings.init_byte, c.init_byte);
    EXPECT_EQ(summary(r.settings), c.summary);
  }
}

TEST(ComSettings, UpperCasesInPlace) {
  EXPECT_EQ(check("com2:9600,e,7,2").upper, "COM2:9600,E,7,2");
  EXPECT_EQ(check("com1 x").upper, "COM1 X");  // also when the check fails
}

TEST(ComSettings, CodesForBaudRatesAndFields) {
  // Position in this array is the expected baud code, and rates[] must stay in the same order. Two
  // characters suffice because the parser matches no more of the rate.
  const char* bauds[] = {"11", "15", "30", "60", "12", "24", "48", "96"};
  const int rates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
  for (int code = 0; code < 8; ++code) {
    const Checked r = check(std::string("COM1:") + bauds[code] + ",O,7,2");
    ASSERT_EQ(r.message, nullptr);
    EXPECT_EQ(r.settings.baud_code, code);
    EXPECT_EQ(baud_rate_for_code(code), rates[code]);
    EXPECT_EQ(r.settings.parity_code, 1);
    EXPECT_EQ(r.settings.word_code, 2);
    EXPECT_EQ(r.settings.stop_code, 1);
  }
  EXPECT_EQ(check("COM1:4800,E,8,1").settings.parity_code, 3);
  EXPECT_EQ(check("COM1:4800,N,8,1").settings.parity_code, 0);
  // Codes outside 0 to 7 yield 0 rather than a rate, so a caller that divides by the result must
  // pass a valid code.
  EXPECT_EQ(baud_rate_for_code(8), 0);
  EXPECT_EQ(baud_rate_for_code(-1), 0);
}

// A row with several faults pins which check comes first: ":4800,N,8,1" has its colon, so the port
// number is what fails. "19200" is refused because its first two characters, "19", match no rate.
TEST(ComSettings, EveryMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "No colon after COMn"},
      {"COM1 4800,N,8,1", "No colon after COMn"},
      {":4800,N,8,1", "Port number out of range"},  // nothing before the colon
      {"COM9:4800,N,8,1", "Port number out of range"},
      {"COM0:4800,N,8,1", "Port number out of range"},
      {"COMX:4800,N,8,1", "Port number out of range"},
      {"COM1:", "Parameters missing"},
      {"COM1: 4800,N,8,1", "Baud rate not correct"},  // no blanks are skipped
      {"COM1:4", "Baud rate not correct"},
      {"COM1:19200,N,8,1", "Baud rate not correct"},
      {"COM1:4800", "Missing parameter"},
      {"COM1:4800,", "Missing parameter"},
      {"COM1:4800,N", "Missing parameter"},
      {"COM1:4800,N,", "Missing parameter"},
      {"COM1:4800,N,8", "Missing parameter"},
      {"COM1:4800,N,8,", "Missing parameter"},
      {"COM1:2400,X,8,1", "Parity not N, E, or O"},
      {"COM1:2400,,8,1", "Parity not N, E, or O"},
      {"COM1:2400,N,9,1", "Word length is not 7 or 8"},
      {"COM1:2400,N,?,1", "Word length is not 7 or 8"},  // the table's placeholders
      {"COM1:2400,N,8,3", "Number of stop bits not 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Checked r = check(c.text);
    ASSERT_NE(r.message, nullptr);
    EXPECT_STREQ(r.message, c.message);
  }
}

TEST(ComSettings, LongStringsAreOnlyRead) {
  // The console never passes more than 15 characters, but the check must hold for any string.
  EXPECT_STREQ(check(std::string(5000, 'c')).message, "No colon after COMn");
  const Checked long_valid = check("COM2:9600,E,7,2" + std::string(5000, ','));
  EXPECT_EQ(long_valid.message, nullptr);
  EXPECT_EQ(long_valid.settings.init_byte, 0xFEu);
  // "48" already settles the baud rate, so the long tail is searched for a comma and the missing
  // one is reported.
  EXPECT_STREQ(check("COM1:4800" + std::string(5000, 'x')).message, "Missing parameter");
}

TEST(ComSettings, SummaryIsBoundedByItsBuffer) {
  const Checked r = check("COM2:9600,E,7,2");
  char small[10];
  std::memset(small, 'z', sizeof small);
  // Ten bytes hold five blanks, "COM2" and the terminator. The result is the 9 characters stored,
  // not the full length that snprintf would report.
  EXPECT_EQ(format_settings_summary(r.settings, small, sizeof small), 9);
  EXPECT_STREQ(small, "     COM2");
  // With size 0 not even a terminator may be written, so the blank left by the previous call must
  // survive.
  EXPECT_EQ(format_settings_summary(r.settings, small, 0), 0);
  EXPECT_EQ(small[0], ' ');  // untouched
}

}  // namespace
}  // namespace satcon
