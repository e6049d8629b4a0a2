// The command shell of U.
#include "console/shell.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace satcon {

int run_interactive_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The console ignores Ctrl-C and SIGPIPE; an ignored signal survives exec, and the user's
    // shell and its commands must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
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
