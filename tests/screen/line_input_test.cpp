#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "screen/screen.h"

namespace satcon {
namespace {

// Types the keys into a LineInput on buf until one ends the line: how many keys that took,
// or nothing when they ran out first (as when the program is ended before Enter).
std::optional<std::size_t> type_line(TextScreen& s, const std::vector<int>& keys, char* buf, std::size_t size) {
  LineInput line(buf, size);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (line.key(s, keys[i])) return i + 1;
  return std::nullopt;
}

std::vector<int> typed(const std::string& s) {
  std::vector<int> v;
  for (const char c : s) v.push_back(static_cast<unsigned char>(c));
  return v;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kPrompt = "Input raw data dump file: ";  // 26 columns
constexpr int kAfterPrompt = 27;

TEST(LineInput, EchoEditAndEnter) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    std::string want;
    std::string screen;  // row 1 from the end of the prompt
  };
  const Case cases[] = {
      {"enter ends, not stored", typed("raw.cap\r"), "raw.cap", "raw.cap   "},
      {"line feed ends too", typed("ab\nleft"), "ab", "ab   "},
      {"backspace and delete edit", typed("abX\bc\x7f\x7f" "d\r"), "ad", "ad    "},
      {"backspace on an empty line keeps the prompt", typed("\b\b\x7f" "a\r"), "a", "a  "},
      {"function keys are dropped with their second code",
       std::vector<int>{0, 0x44, 'o', 0, 0x50, 0, 13, 'k', 0, 0x41, '\r'}, "ok", "ok   "},
      {"other control codes are ignored", typed("a\x1b\t\x01\x7b" "b\r"), "a{b", "a{b  "},
      {"high bytes are characters", typed("\xe9t\xe9\r"), "\xe9t\xe9", "\xe9t\xe9 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen s;
    s.write(kPrompt);
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    EXPECT_TRUE(type_line(s, c.keys, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_EQ(s.text_at(1, 1, 26), kPrompt);
    EXPECT_EQ(s.text_at(1, kAfterPrompt, static_cast<int>(c.screen.size())), c.screen);
    EXPECT_EQ(s.col(), kAfterPrompt + static_cast<int>(c.want.size()));
    EXPECT_EQ(s.cursor_col(), s.col());
  }
  // Enter stops reading: keys after it stay for the next reader.
  TextScreen s;
  char buf[8];
  EXPECT_EQ(type_line(s, typed("ab\ncd"), buf, sizeof buf), 3u);
}

TEST(LineInput, KeepsAtMostSizeMinusOneCharacters) {
  // The two capture-name buffers: 40 and 54 bytes, so 39 and 53 characters.
  for (const std::size_t size : {std::size_t{40}, std::size_t{54}}) {
    SCOPED_TRACE(size);
    TextScreen s;
    s.write("Input ascii dump file: ");  // 23 columns
    std::vector<char> buf(size + 8, '#');
    ASSERT_TRUE(type_line(s, typed(std::string(70, 'n') + "\r"), buf.data(), size));
    EXPECT_EQ(std::strlen(buf.data()), size - 1);
    EXPECT_EQ(buf[size], '#');  // nothing written past the buffer
    // Only what was kept is echoed.
    EXPECT_EQ(s.text_at(1, 24, static_cast<int>(size)), std::string(size - 1, 'n') + " ");
    EXPECT_EQ(s.col(), 24 + static_cast<int>(size) - 1);
  }

  // Typing past the end and then Backspace removes the last kept character.
  TextScreen s;
  char buf[4];
  ASSERT_TRUE(type_line(s, typed("abcdef\bx\r"), buf, sizeof buf));
  EXPECT_STREQ(buf, "abx");
  EXPECT_EQ(s.text_at(1, 1, 5), "abx  ");

  // Room for the terminator only; and no room at all, where nothing may be written.
  TextScreen t;
  char one[1] = {'#'};
  ASSERT_TRUE(type_line(t, typed("abc\r"), one, sizeof one));
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(t.text_at(1, 1, 3), "   ");
  char none = '#';
  ASSERT_TRUE(type_line(t, typed("abc\r"), &none, 0));
  EXPECT_EQ(none, '#');
}

TEST(LineInput, BackspaceTakesBackAWrappedEcho) {
  TextScreen s;
  s.window(1, 1, 3, 5);
  char buf[16];
  ASSERT_TRUE(type_line(s, typed("abcdef\b\bx\r"), buf, sizeof buf));
  EXPECT_STREQ(buf, "abcdx");
  EXPECT_EQ(s.text_at(1, 1, 6), "abcdx ");
  EXPECT_EQ(s.text_at(2, 1, 5), "     ");
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.col(), 1);
}

TEST(LineInput, KeysRunningOutBeforeEnterLeaveWhatWasTyped) {
  struct Case {
    std::vector<int> keys;
    std::string want;
  };
  const Case cases[] = {
      {typed("par"), "par"},                // no Enter before the end
      {typed("ab") + std::vector<int>{0}, "ab"},  // ended between the two codes of a key
      {typed("ab") + std::vector<int>{0, '\r'}, "ab"},  // a second code never ends the line
  };
  for (const auto& c : cases) {
    TextScreen s;
    char buf[16];
    EXPECT_FALSE(type_line(s, c.keys, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), c.want);
  }
}

}  // namespace
}  // namespace satcon
