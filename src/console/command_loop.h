// The main screen: the menu line, the command loop with its frame monitor, the capture toggle
// and the command shell.
#pragma once

#include "console/console.h"
#include "console/program_exit.h"

namespace satcon {

// Clears the screen, draws row 25 (satellite name, commands, DUMP marker, link state) and
// sets the window to the monitor area, rows 1-24.
void draw_menu_line(Console& c);
// Reads and dispatches command keys between monitor passes until Q, a signal or a missing
// calibration file ends the program.
LoopExit command_loop(Console& c);
// One pass of the frame monitor: name field, link state, a capture failure, at most one frame,
// or the end of a burst.
void monitor_pass(Console& c);
// D: prompts for the two files and turns the capture on, or turns it off.
void capture_toggle(Console& c);
// U: hands the terminal to an interactive shell until it exits.
void command_shell(Console& c);

}  // namespace satcon
