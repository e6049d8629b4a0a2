// Steps shared by the monitor, the live view and the replay; not part of the console's surface.
#pragma once

#include "console/console.h"

namespace satcon::detail {

// Ends the program through command_loop once a SIGTERM or SIGHUP has arrived.
void check_exit_signal();
// read_key, ending the program when it gives -1 (a signal arrived or the keyboard is gone).
int read_key_or_exit(Console& c);
// read_line at the text position into buf (at most size - 1 characters), likewise.
void read_line_or_exit(Console& c, char* buf, std::size_t size);
// One frame from the port into the frame buffer, the raw capture taking its bytes while on.
int read_port_frame(Console& c);
// select_satellite on the frame text, ending the program when the calibration file is missing.
void select_or_exit(Console& c);
// format_frame of the frame just read.
FrameInfo format_latest(Console& c, int len);
// Appends the frame text to the text capture while capture is on.
void capture_frame_text(ConsoleState& s);
// Blanks the 7-column name field at (row, col) of the current window and writes the current
// satellite's name there; clears satellite_changed.
void redraw_name(Console& c, int row, int col);
// The end of a monitor or view pass: after a frame read (given or timed out) the captures are
// flushed, so a kill loses nothing taken, and the screen painted; a pass that found no byte
// blocks until input with idle release, or paints and goes round again without it.
void end_pass(Console& c, bool took_bytes);
// "%-58.58s" of the frame text from offset `from` at (1, 1).
void write_uptime(Console& c, int from);

}  // namespace satcon::detail
