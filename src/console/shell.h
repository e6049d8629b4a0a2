// The command shell of U.
#pragma once

namespace satcon {

// Runs $SHELL (else /bin/sh) interactively with the signals the console ignores back at their
// defaults, and waits for it; its wait status, or -1 when it could not be started.
int run_interactive_shell();

}  // namespace satcon
