// Opening the line at start: the settings checked, their summary printed, the port opened.
#pragma once

#include <memory>

#include "console/options.h"
#include "tnc/port.h"

namespace satcon {

// Checks the settings (fatal on an error), prints their summary line on stdout and opens the
// port; a port that cannot be opened ends the program with its one line, status 1.
std::unique_ptr<Port> com_setup(char* com_settings, const StartupOptions& options);

}  // namespace satcon
