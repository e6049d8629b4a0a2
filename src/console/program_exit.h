// How the console ends: the reasons, the one way out, and the system-error message form.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "console/captures.h"

namespace satcon {

// Why the command loop ended.
enum class ExitReason { quit, signal, missing_calibration };

struct LoopExit {
  ExitReason reason = ExitReason::quit;
  int signal = 0;           // for ExitReason::signal: the signal number (0 when the keyboard ran dry)
  std::string calibration;  // for missing_calibration: why the file could not be used, if known
};

// Thrown from deep inside a loop to end the program; command_loop catches it.
struct ConsoleExit {
  LoopExit exit;
};

// The one way out of a run: closes the captures, calls put_away (port closed, terminal given
// back), then writes the message that ends the program, if any, on `out` (and the reason on
// `err`). Gives the exit status: 0 for Q, 1 for a missing calibration file, 128 + the signal.
int finish_run(Captures& captures, const LoopExit& exit, const std::function<void()>& put_away,
               std::FILE* out, std::FILE* err);

// "message: <system error text>\n" into buf (bounded); errno 0 reads "Error 0".
int format_system_error(const char* message, int errnum, char* buf, std::size_t size);
// Puts the terminal away, writes `message` in the system-error form of the current errno on
// stderr and ends the program with status 1.
[[noreturn]] void fatal(const char* message);

}  // namespace satcon
