// The settings string "COMn:baud,parity,wordlength,stopbits".
//
// The four lookup tables are stored back to back, each entry's position being its BIOS code:
// first and second characters of the eight baud rates, four parity characters, two stop-bit
// characters, four word-length characters. The string is only read (and upper-cased) in place,
// never written beyond its terminator, whatever its length.
#include "tnc/port.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace satcon {

namespace {

constexpr char kTables[] = "1136124915002486NONE12??78";
constexpr int kBaudFirst = 0;
constexpr int kBaudSecond = 8;
constexpr int kParity = 16;
constexpr int kStop = 20;
constexpr int kWord = 22;
constexpr int kBaudCodes = 8;

// Table positions that a match may reach: parity position 2 is a second 'N' that the first one
// always wins over, and word-length positions 0 and 1 are placeholders.
constexpr int kParityCodes[] = {0, 1, 3};
constexpr int kWordCodes[] = {2, 3};
constexpr int kStopCodes[] = {0, 1};

template <std::size_t N>
int lookup(char c, int table, const int (&codes)[N]) {
  for (int code : codes) {
    if (kTables[table + code] == c) return code;
  }
  return -1;
}

// Skips to the next ',' and past it; nullptr when the string ends first or right after it.
const char* next_field(const char* p) {
  p = std::strchr(p, ',');
  if (p == nullptr) return nullptr;
  ++p;
  return *p == '\0' ? nullptr : p;
}

}  // namespace

const char* check_com_settings(char* settings, ComSettings& out) {
  for (char* p = settings; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }

  const char* colon = std::strchr(settings, ':');
  if (colon == nullptr) return "No colon after COMn";

  // A colon in first place has no digit before it: out of range rather than a read before the
  // start of the string.
  const int port_index = colon == settings ? -1 : colon[-1] - '1';
  if (port_index < 0 || port_index > 7) return "Port number out of range";

  const char* p = colon + 1;
  if (*p == '\0') return "Parameters missing";

  // p[0] is not the terminator, so p[1] may be read; a terminator there matches no entry.
  int baud_code = -1;
  for (int i = 0; i < kBaudCodes; ++i) {
    if (p[0] == kTables[kBaudFirst + i] && p[1] == kTables[kBaudSecond + i]) {
      baud_code = i;
      break;
    }
  }
  if (baud_code < 0) return "Baud rate not correct";

  p = next_field(p);
  if (p == nullptr) return "Missing parameter";
  const char parity_char = *p;
  const int parity_code = lookup(parity_char, kParity, kParityCodes);
  if (parity_code < 0) return "Parity not N, E, or O";

  p = next_field(p);
  if (p == nullptr) return "Missing parameter";
  const char word_char = *p;
  const int word_code = lookup(word_char, kWord, kWordCodes);
  if (word_code < 0) return "Word length is not 7 or 8";

  p = next_field(p);
  if (p == nullptr) return "Missing parameter";
  const char stop_char = *p;
  const int stop_code = lookup(stop_char, kStop, kStopCodes);
  if (stop_code < 0) return "Number of stop bits not 1 or 2";

  ComSettings s;
  s.port_index = port_index;
  s.baud_code = baud_code;
  s.parity_code = parity_code;
  s.word_code = word_code;
  s.stop_code = stop_code;
  s.init_byte = static_cast<unsigned>(baud_code * 32 + parity_code * 8 + stop_code * 4 + word_code);
  s.baud_chars[0] = kTables[kBaudFirst + baud_code];
  s.baud_chars[1] = kTables[kBaudSecond + baud_code];
  s.parity_char = parity_char;
  s.word_char = word_char;
  s.stop_char = stop_char;
  out = s;
  return nullptr;
}

int format_settings_summary(const ComSettings& s, char* buf, std::size_t size) {
  if (size == 0) return 0;
  const int n = std::snprintf(buf, size, "     COM%d:%c%c,%c,%c,%c = %x\n", s.port_index + 1,
                              s.baud_chars[0], s.baud_chars[1], s.parity_char, s.word_char,
                              s.stop_char, s.init_byte);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int baud_rate_for_code(int baud_code) {
  static constexpr int kRates[kBaudCodes] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
  return baud_code >= 0 && baud_code < kBaudCodes ? kRates[baud_code] : 0;
}

}  // namespace satcon
