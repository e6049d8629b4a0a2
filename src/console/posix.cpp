#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace satcon {

namespace {

extern "C" void on_exit_signal(int sig) { g_exit_signal.store(sig); }

}  // namespace

void install_exit_signal_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll or read returns and the loop sees the flag
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

int run_interactive_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The console ignores Ctrl-C; the user's shell and its commands must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::execl(shell, shell, "-i", static_cast<char*>(nullptr));
    std::fprintf(stderr, "satcon: cannot run %s: %s\n", shell, std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace satcon
