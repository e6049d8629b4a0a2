// A serial line: a tty or pseudo-terminal set up with termios from the settings' codes.
#pragma once

#include <string>

#include "tnc/port.h"

struct termios;

namespace satcon {

// Opens and sets up the line (non-blocking, no controlling tty); -1 with one clear line in
// `error` (what failed, the path, the reason, what to do).
int open_serial_line(const std::string& path, const ComSettings& line, std::string& error);

// Whether a line that went away may be looked for again under the same path. A pseudo-terminal
// named by its own /dev/pts path never comes back once its master has closed, and the kernel
// soon gives its number to an unrelated terminal; a symlink (such as one a software TNC points
// at each new pty it makes) or a real device (a USB adapter plugged in again) may return.
bool line_may_return(const std::string& path);

// Sets `t` up for the line: speed, parity, word length and stop bits from the codes, raw input,
// receiver on, modem lines ignored, no flow control, bytes with line errors dropped.
void set_line_termios(const ComSettings& line, struct termios& t);

}  // namespace satcon
