// How the console ends.
#include "console/program_exit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "screen/screen.h"

namespace satcon {

int finish_run(Captures& captures, const LoopExit& exit, const std::function<void()>& put_away,
               std::FILE* out, std::FILE* err) {
  captures.close();
  put_away();
  switch (exit.reason) {
    case ExitReason::quit: return 0;
    case ExitReason::missing_calibration:
      std::fputs("OOPS, you forgot to leave those files around!\n", out);
      std::fflush(out);
      if (!exit.calibration.empty()) std::fprintf(err, "satcon: %s\n", exit.calibration.c_str());
      return 1;
    case ExitReason::signal: break;
  }
  return exit.signal > 0 ? 128 + exit.signal : 1;
}

int format_system_error(const char* message, int errnum, char* buf, std::size_t size) {
  // glibc calls error 0 "Success", which would make a failure read like its opposite.
  const char* why = errnum == 0 ? "Error 0" : std::strerror(errnum);
  return std::snprintf(buf, size, "%s: %s\n", message, why);
}

void fatal(const char* message) {
  const int err = errno;
  terminal_emergency_restore();
  char line[256];
  format_system_error(message, err, line, sizeof line);
  std::fputs(line, stderr);
  std::exit(1);
}

}  // namespace satcon
