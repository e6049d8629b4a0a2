// The real terminal: paints a TextScreen with ncursesw and turns its input into PC key codes.
// It never waits: the console's event loop polls input_fd() and calls on_input().
#pragma once

#include <memory>
#include <string>

#include "screen/text_screen.h"

namespace satcon {

class Terminal {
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
  ~Terminal();  // puts the terminal back

  // The descriptor keys come from, for the event loop.
  int input_fd() const;
  // Decodes what input is there into key codes (never waits). Also notices a hung-up terminal.
  void on_input();
  // A decoded key code is waiting.
  bool has_key() const;
  // The next decoded key code (call only when has_key()).
  int next_key();
  // Whether the key queue has room, i.e. on_input() is worth calling.
  bool wants_input() const;
  // True once the terminal hung up or its input failed: nobody can type any more.
  bool gone() const;

  // Paints what changed since the last paint, at most every 10 ms (a burst costs one paint).
  void present();
  // Paints whatever the model holds unpainted now: before any wait, so nothing the user is to
  // answer stays invisible.
  void paint_pending();
  // The terminal's size changed: repaint all of it at the new size.
  void resize();
  // Hands the terminal back (for the shell, or before a message that ends the program) ...
  void suspend();
  // ... and takes it again, repainting everything.
  void resume();
  // Stops the program's process group as Ctrl-Z does (terminal given back while stopped, all
  // repainted once continued); false, doing nothing, when SIGTSTP was ignored at start.
  bool stop();

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Restores the terminal if a Terminal is active; safe to call from exit paths. Does nothing
// otherwise.
void terminal_emergency_restore();

}  // namespace satcon
