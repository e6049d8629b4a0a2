// Code page 437, the PC's character set, which the screen model's cells hold.
#pragma once

#include <string>
#include <string_view>

namespace satcon {

// The display's character for each byte, as Unicode code points. 00h and 20h are blanks; FFh is
// the non-breaking space.
extern const char32_t kCp437[256];

// Bytes of the character set as UTF-8 text with the same glyphs, for output outside the screen.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace satcon
