// Opening the line at start.
#include "console/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console/program_exit.h"

namespace satcon {

std::unique_ptr<Port> com_setup(char* com_settings, const StartupOptions& options) {
  ComSettings settings;
  if (const char* message = check_com_settings(com_settings, settings)) {
    // No system error belongs to a settings check.
    errno = 0;
    fatal(message);
  }
  char summary[64];
  format_settings_summary(settings, summary, sizeof summary);
  // On the real stdout before the terminal is taken, so it stays in the scrollback.
  std::fputs(summary, stdout);
  std::fflush(stdout);

  PortSpec spec;
  std::string error;
  std::unique_ptr<Port> port;
  if (port_spec_for(settings, options, spec, error)) {
    Started<Port> opened = Port::open(spec);
    error = opened.reason();
    port = opened.take();
  }
  if (!port) {
    std::fprintf(stderr, "satcon: %s\n", error.c_str());
    std::exit(1);
  }
  return port;
}

}  // namespace satcon
