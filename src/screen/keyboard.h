// The keyboard as the console sees it: PC key codes, and line input for the prompts.
#pragma once

#include <cstddef>

namespace satcon {

class TextScreen;

// PC scan codes that follow a 0 for keys without a character.
namespace scan {
inline constexpr int kF1 = 0x3B, kF10 = 0x44, kHome = 0x47, kUp = 0x48, kPgUp = 0x49, kLeft = 0x4B,
                     kRight = 0x4D, kEnd = 0x4F, kDown = 0x50, kPgDn = 0x51, kIns = 0x52, kDel = 0x53,
                     kF11 = 0x85, kF12 = 0x86;
}

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A key is waiting (no wait, nothing consumed); also true once the program is to end, so
  // that the next read_key gives -1.
  virtual bool key_waiting() = 0;
  // The next key code, waiting for one, no echo. A key without a character gives 0, then its
  // scan code on the next read. Ctrl-C never arrives here. Gives -1 only when the program is
  // to end (an ending signal, or the terminal gone).
  virtual int read_key() = 0;
};

// Reads one line at the text position with echo; Backspace edits, Enter ends (the line end is
// not stored). Keeps at most size - 1 characters, so no typed line can overrun `buf`.
// False when read_key gave -1 (the program is being ended); buf then holds what was typed.
bool read_line(TextScreen& screen, Keyboard& keys, char* buf, std::size_t size);

}  // namespace satcon
