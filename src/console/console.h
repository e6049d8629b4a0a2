// What the console's loops work on: the state and the platform seams (screen, keyboard, line,
// clock, calibration files, display, waiting), passed by reference so tests plug in fakes.
#pragma once

#include <cstdint>

#include "clock/clock.h"
#include "pacsat/collector.h"
#include "screen/screen.h"
#include "telemetry/telemetry.h"
#include "tnc/port.h"
#include "web/web.h"

namespace satcon {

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

// The loops' one way of waiting; the real one paints what is pending and waits on the event
// loop (keyboard, line wakeups, timers, signals).
class Events {
 public:
  virtual ~Events() = default;
  // Blocks until input, a timer, `until` (steady ms; -1: none) or a signal.
  virtual void wait(int64_t until) = 0;
  // Takes in what input is there without waiting (keys, resizes).
  virtual void poll() = 0;
  // The signal that is ending the program, else 0 (cheap enough for every pass).
  virtual int exit_signal() = 0;
};

// The console's own parts, held by reference (their headers are the module's own).
struct ConsoleState;
class Recorder;
class Forwarding;
class Station;
struct ConsolePasses;

struct Console {
  ConsoleState& state;
  TextScreen& screen;
  Keyboard& keys;
  PortReader& port;
  LineFrames& rx;  // frames from the port
  Clock& clock;
  CalibrationSource& calibration;
  Display& display;
  Events& events;
  Recorder& recorder;  // decoded values for the archive and the chart
  Forwarding& forwarding;  // satellites' frames shared with the telemetry networks
  const ConsolePasses* passes = nullptr;  // orbits and station of --tle; nullptr without
  PacsatCollector* pacsat = nullptr;  // the broadcasts' directory and files; null: not collected
  web::Server* web = nullptr;  // the web view, given every frame heard on the line; may be null
  Station* station = nullptr;  // --transmit: asking the satellites, else none
};

}  // namespace satcon
