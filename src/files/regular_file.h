// Opening files that a user names, without ever blocking on what is not a plain file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace satcon {

// Opens `path` for reading. A FIFO without a writer, a device or a directory would block the
// program or read forever, so only a regular file is accepted: the open itself never waits.
// Gives the descriptor (close-on-exec, blocking reads), or -1 with errno set and `why` holding
// the reason to show: the system's text, or what the path is instead of a file. ENOENT keeps
// its meaning, so a caller can still tell a missing file from an unusable one.
int open_regular_file(const char* path, std::string& why);

// A text the user gave (a file name, an option's value) as a message may show it: control
// characters written as escapes ("\r", "\n", "\t", "\x1b"), so that none reaches the terminal.
std::string escape_controls(std::string_view text);

// Reads a whole regular file of at most `max_bytes` into `text`. False with `why` as above, or
// saying the file is larger than that.
bool read_regular_file(const char* path, std::size_t max_bytes, std::string& text, std::string& why);

}  // namespace satcon
