// The main screen and the console's loop: the menu line, the frame monitor between commands,
// the capture toggle and the command shell.
#pragma once

#include "console/console.h"
#include "console/program_exit.h"

namespace satcon {

// Clears the screen, draws row 25 (satellite name, commands, DUMP marker, link state) and
// sets the window to the monitor area, rows 1-24.
void draw_menu_line(Console& c);
// Runs the console's one loop over its screens, from the monitor, until Q, a signal or a
// missing calibration file ends the program.
LoopExit command_loop(Console& c);

}  // namespace satcon
