// The real terminal: paints a TextScreen with ncursesw and reads the keyboard as PC key codes.
#pragma once

#include <memory>
#include <string>

#include "screen/keyboard.h"
#include "screen/text_screen.h"

namespace satcon {

class Terminal final : public Keyboard {
 public:
  // Takes over the terminal (raw keys, no echo, alternate screen). Throws nothing; null with
  // errno set when standard input/output is not a terminal or $TERM names none that can place
  // the cursor, and then, if `why` is given, the reason as a sentence for the user (naming TERM
  // and what to set it to when the terminal type is the trouble). A refusal changes nothing on
  // the terminal.
  static std::unique_ptr<Terminal> start(const TextScreen& screen, std::string* why = nullptr);
  // The same on other descriptors (e.g. a pseudo-terminal); `screen` must outlive the Terminal.
  static std::unique_ptr<Terminal> start(const TextScreen& screen, int in_fd, int out_fd,
                                         std::string* why = nullptr);
  ~Terminal() override;  // puts the terminal back

  // Paints what changed since the last present (all of it after a resize or resume).
  void present();
  // Hands the terminal back (for the shell, or before a message that ends the program) ...
  void suspend();
  // ... and takes it again, repainting everything.
  void resume();

  bool key_waiting() override;  // also true once g_exit_signal is set, so read_key gives -1
  int read_key() override;  // presents first, then waits
  void wait_key_or(int fd, int timeout_ms) override;  // presents first

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Restores the terminal if a Terminal is active; safe to call from exit paths and signal
// handlers' deferred work. Does nothing otherwise.
void terminal_emergency_restore();

}  // namespace satcon
