// B: the PACSAT broadcast directory on the whole screen, and the text of a file from it.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"

namespace satcon {

// The directory, newest first, live while frames arrive (the line is received, captured,
// archived and forwarded meanwhile); Up/Down move the cursor, PgUp/PgDn page, Enter on a
// complete plain-text file shows its text; any other key returns to a cleared main screen.
// Throws ConsoleExit.
void broadcast_view(Console& c);

// The text lines of a complete PACSAT file's body (after its PFH), its bytes as read; control
// bytes other than the line ends shown as blanks. False when the file does not read as one.
bool pacsat_text_lines(const std::string& path, std::vector<std::string>& lines);

}  // namespace satcon
