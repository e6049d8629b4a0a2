// T: the live telemetry view.
#pragma once

#include "console/console.h"

namespace satcon {

// The view until a key; then back to a cleared main screen. Throws ConsoleExit.
void telemetry_view(Console& c);
// One pass of the view: at most one frame decoded onto the screen, or the end of a burst.
void view_pass(Console& c);

}  // namespace satcon
