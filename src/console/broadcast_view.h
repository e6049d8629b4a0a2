// B: the PACSAT broadcast directory on the whole screen, and the text of a file from it.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"

namespace satcon {

// The text lines of a complete PACSAT file's body (after its PFH), its bytes as read; control
// bytes other than the line ends shown as blanks. False when the file does not read as one.
bool pacsat_text_lines(const std::string& path, std::vector<std::string>& lines);

}  // namespace satcon
