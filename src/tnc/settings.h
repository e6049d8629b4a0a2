// The serial settings string "COMn:baud,parity,wordlength,stopbits" and its BIOS-style init byte.
#pragma once

#include <cstddef>

namespace satcon {

// Room for 15 characters and a terminator.
inline constexpr std::size_t kComSettingsSize = 16;

// The decoded settings; each code is the position of its entry in the settings tables.
struct ComSettings {
  int port_index = 0;   // 0 = COM1 ... 7 = COM8
  int baud_code = 0;    // 0 = 110 ... 7 = 9600
  int parity_code = 0;  // 0 = N, 1 = O, 3 = E
  int word_code = 0;    // 2 = 7 bits, 3 = 8 bits
  int stop_code = 0;    // 0 = 1 stop bit, 1 = 2
  unsigned init_byte = 0;
  char baud_chars[2] = {};
  char parity_char = 0, word_char = 0, stop_char = 0;
};

// Upper-cases `settings` in place and checks it. Returns nullptr and fills `out` when it is
// good, else the message that ends the program ("No colon after COMn", ...).
const char* check_com_settings(char* settings, ComSettings& out);

// Writes the summary line "     COM%d:%c%c,%c,%c,%c = %x\n" into `buf` (bounded); returns its length.
int format_settings_summary(const ComSettings& s, char* buf, std::size_t size);

// Bits per second for a baud code (110 ... 9600), 0 for a code outside 0-7.
int baud_rate_for_code(int baud_code);

}  // namespace satcon
