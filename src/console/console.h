// The console: program state, start-up, the command loop with its frame monitor, the capture
// toggle, the command shell, the live telemetry view (T) and the capture replay (F).
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ax25/frame_text.h"
#include "screen/keyboard.h"
#include "screen/text_screen.h"
#include "telemetry/satellite.h"
#include "telemetry/telemetry.h"
#include "tnc/clock.h"
#include "tnc/frame_buffer.h"
#include "tnc/kiss.h"
#include "tnc/port.h"
#include "tnc/settings.h"

namespace satcon {

// File-name buffers of the capture prompts, terminator included.
inline constexpr std::size_t kRawCaptureNameSize = 40;
inline constexpr std::size_t kTextCaptureNameSize = 54;
// An idle pass blocks until a key, a byte or a link change (the port signals its wakeup for
// both), or a signal: no timer, so an idle console never wakes.
inline constexpr int kIdleWakeMs = -1;

// The program-wide state, created by main and kept until exit.
struct ConsoleState {
  char com_settings[kComSettingsSize] = "COM1:4800,N,8,1";  // serial settings string
  bool idle_release = false;                             // D option: block instead of polling
  bool capture_on = false;                               // both capture files open
  std::FILE* raw_capture = nullptr;                      // every byte taken from the port
  std::FILE* text_capture = nullptr;                     // every frame text shown
  char raw_capture_name[kRawCaptureNameSize] = {};       // also the replay file's name
  char text_capture_name[kTextCaptureNameSize] = {};
  FrameBuffer frame_buffer;                              // the latest frame
  FrameText frame_text;                                  // its text
  int info_ptr = -1;                                     // information field of the latest UI frame
  ChannelTable channel_table{};                          // the current satellite's calibration
  SatelliteState satellite;                              // current satellite and its change flag
  CurrentTotals totals;                                  // running current sums of the telemetry
  int port_index = 0;                                    // 0 = COM1 ... 7 = COM8
  bool link_shown_up = true;                             // link state last drawn on the menu line
  CaptureReader replay;                                  // the file being replayed by F
};

// What the loops need of the display beyond the screen model; the real one is the terminal.
class Display {
 public:
  virtual ~Display() = default;
  // Paints what changed in the model (cheap; the terminal throttles itself).
  virtual void present() = 0;
  // Hands the terminal back to the user's programs.
  virtual void suspend() = 0;
  // Takes the terminal again and repaints everything.
  virtual void resume() = 0;
  // Runs an interactive shell on the handed-back terminal and waits for it.
  virtual void run_shell() = 0;
};

// Everything a loop works on, passed by reference.
struct Console {
  ConsoleState& state;
  TextScreen& screen;
  Keyboard& keys;
  PortReader& port;
  Clock& clock;
  CalibrationSource& calibration;
  Display& display;
};

// Why the command loop ended.
enum class ExitReason { quit, signal, missing_calibration };

struct LoopExit {
  ExitReason reason = ExitReason::quit;
  int signal = 0;  // for ExitReason::signal: the signal number (0 when the keyboard ran dry)
};

// Thrown from deep inside a loop to end the program; command_loop catches it.
struct ConsoleExit {
  LoopExit exit;
};

// Clears the screen, draws row 25 (satellite name, commands, DUMP marker, link state) and
// sets the window to the monitor area, rows 1-24.
void draw_menu_line(Console& c);
// Reads and dispatches command keys between monitor passes until Q, a signal or a missing
// calibration file ends the program.
LoopExit command_loop(Console& c);
// One pass of the frame monitor: name field, link state, at most one frame, or an idle wait.
void monitor_pass(Console& c);
// D: prompts for the two files and turns the capture on, or turns it off.
void capture_toggle(Console& c);
// U: hands the terminal to an interactive shell until it exits.
void command_shell(Console& c);
// T: the live telemetry view, until a key. Throws ConsoleExit.
void telemetry_view(Console& c);
// One pass of the live telemetry view.
void view_pass(Console& c);
// F: replays a raw capture file through the decoders. Throws ConsoleExit.
void capture_replay(Console& c);

// What one replay pass met.
enum class ReplayEvent { end_of_file, frame, status_frame };
// One replay pass: the next frame of `file` formatted and, by its text, decoded onto the screen.
ReplayEvent replay_pass(Console& c, CaptureReader& file);

// The one way out of a run: closes the captures and the replay file, calls put_away (port
// closed, terminal given back), then writes the message that ends the program, if any, on
// `out`. Gives the exit status: 0 for Q, 1 for a missing calibration file, 128 + the signal.
int finish_run(ConsoleState& state, const LoopExit& exit, const std::function<void()>& put_away,
               std::FILE* out);
// Flushes and closes both capture files and turns the capture off.
void close_capture(ConsoleState& state);
// Flushes whichever capture files are open, so nothing received is lost on a kill.
void flush_capture(ConsoleState& state);

// "message: <system error text>\n" into buf (bounded); errno 0 reads "Error 0".
int format_system_error(const char* message, int errnum, char* buf, std::size_t size);
// Puts the terminal away, writes `message` in the system-error form of the current errno on
// stderr and ends the program with status 1.
[[noreturn]] void fatal(const char* message);

// What the command line asked for, beyond the settings string and the idle option.
struct StartupOptions {
  enum class Action { run, help, version, error };
  Action action = Action::run;
  std::string device;    // --device PATH: the TNC's tty instead of COMn's
  std::string kiss_tcp;  // --kiss-tcp HOST[:PORT]: a software TNC's KISS port
  std::string cal_dir = ".";  // --cal-dir DIR: where the calibration files are
  std::string error;     // for Action::error: the one line to print
};

// Reads the arguments: the options with their values first, then by first character
// (upper-cased) 'C' a settings string into state.com_settings (the last wins), 'D' idle release.
StartupOptions parse_arguments(int argc, const char* const* argv, ConsoleState& state);
// The short usage text for -h/--help.
const char* usage_text();
// Where the port's bytes come from: COM1/COM2 devices, no line for COM3-8, or what the options
// name. False with one line in `error` when an option's value is unusable.
bool port_spec_for(const ComSettings& settings, const StartupOptions& options, PortSpec& spec,
                   std::string& error);
// Checks the settings (fatal on an error), prints their summary line on stdout and opens the
// port; a port that cannot be opened ends the program with its one line, status 1.
std::unique_ptr<Port> com_setup(char* com_settings, const StartupOptions& options, int& port_index);

// SIGTERM and SIGHUP set g_exit_signal (no SA_RESTART, so blocking waits return).
void install_exit_signal_handlers();
// Runs $SHELL (else /bin/sh) interactively with SIGINT and SIGQUIT at their defaults and waits
// for it; its wait status, or -1 when it could not be started.
int run_interactive_shell();

}  // namespace satcon
