#include <signal.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "screen/terminal.h"

namespace {

using namespace satcon;

class TerminalDisplay final : public Display {
 public:
  explicit TerminalDisplay(Terminal& t) : t_(t) {}
  void present() override { t_.present(); }
  void suspend() override { t_.suspend(); }
  void resume() override { t_.resume(); }
  void run_shell() override { run_interactive_shell(); }

 private:
  Terminal& t_;
};

}  // namespace

int main(int argc, char** argv) {
  static ConsoleState state;
  const StartupOptions options = parse_arguments(argc, argv, state);
  switch (options.action) {
    case StartupOptions::Action::help: std::fputs(usage_text(), stdout); return 0;
    case StartupOptions::Action::version: std::puts("satcon " SATCON_VERSION); return 0;
    case StartupOptions::Action::error: std::fprintf(stderr, "%s\n", options.error.c_str()); return 1;
    case StartupOptions::Action::run: break;
  }

  // Before the terminal is taken, so a SIGTERM from then on ends through the clean path.
  install_exit_signal_handlers();
  std::unique_ptr<Port> port = com_setup(state.com_settings, options, state.port_index);

  // Ctrl-C is ignored from here until Q; set before the terminal is taken, so an interrupt can
  // never end the program with the terminal left raw.
  ::signal(SIGINT, SIG_IGN);
  TextScreen screen;
  std::string why;
  std::unique_ptr<Terminal> terminal = Terminal::start(screen, &why);
  if (!terminal) {
    port->close();
    std::fprintf(stderr, "satcon: %s\n", why.c_str());
    return 1;
  }
  TerminalDisplay display(*terminal);
  SystemClock clock;
  CalibrationDir calibration(options.cal_dir);
  Console console{state, screen, *terminal, *port, clock, calibration, display};

  screen.clear();
  draw_menu_line(console);
  state.channel_table.clear();
  const LoopExit ended = command_loop(console);

  // Every way out: the captures flushed and closed, the port closed, the terminal put back,
  // and only then a message that ends the program, where the user can read it.
  return finish_run(
      state, ended,
      [&] {
        port->close();
        if (ended.reason == ExitReason::quit) ::signal(SIGINT, SIG_DFL);
        terminal.reset();
      },
      stdout);
}
