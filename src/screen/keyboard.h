// The keyboard as the console sees it: PC key codes, and line input for the prompts.
#pragma once

#include <cstddef>

namespace satcon {

class TextScreen;

// PC scan codes that follow a 0 for keys without a character (the enhanced keyboard's set).
namespace scan {
inline constexpr int kF1 = 0x3B, kF10 = 0x44, kHome = 0x47, kUp = 0x48, kPgUp = 0x49, kLeft = 0x4B,
                     kCenter = 0x4C, kRight = 0x4D, kEnd = 0x4F, kDown = 0x50, kPgDn = 0x51, kIns = 0x52,
                     kDel = 0x53, kF11 = 0x85, kF12 = 0x86, kShiftTab = 0x0F;
// F1 with a modifier held; F2-F10 follow on from each.
inline constexpr int kShiftF1 = 0x54, kCtrlF1 = 0x5E, kAltF1 = 0x68;
inline constexpr int kShiftF11 = 0x87, kShiftF12 = 0x88, kCtrlF11 = 0x89, kCtrlF12 = 0x8A, kAltF11 = 0x8B,
                     kAltF12 = 0x8C;
// The cursor block with Ctrl and with Alt held (with Shift it gives the plain codes).
inline constexpr int kCtrlLeft = 0x73, kCtrlRight = 0x74, kCtrlEnd = 0x75, kCtrlPgDn = 0x76, kCtrlHome = 0x77,
                     kCtrlPgUp = 0x84, kCtrlUp = 0x8D, kCtrlCenter = 0x8F, kCtrlDown = 0x91, kCtrlIns = 0x92,
                     kCtrlDel = 0x93, kCtrlTab = 0x94;
inline constexpr int kAltHome = 0x97, kAltUp = 0x98, kAltPgUp = 0x99, kAltLeft = 0x9B, kAltRight = 0x9D,
                     kAltEnd = 0x9F, kAltDown = 0xA0, kAltPgDn = 0xA1, kAltIns = 0xA2, kAltDel = 0xA3,
                     kAltTab = 0xA5;
// Alt with a key of the typing block: the key's own scan code (Q 10h, A 1Eh, Z 2Ch, ...), but
// the digit row runs 1-9, 0, -, = from 78h.
inline constexpr int kAltEsc = 0x01, kAltBackspace = 0x0E, kAltEnter = 0x1C, kAltQ = 0x10, kAlt1 = 0x78;
}  // namespace scan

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

// One line typed at the text position, a key at a time, so that a prompt waits in the caller's
// loop: echo, Backspace edits, Enter ends (the line end is not stored); a key without a
// character is dropped with its second code. Keeps at most size - 1 characters, so no typed
// line can overrun the buffer, which holds what was typed so far after every key.
class LineInput {
 public:
  LineInput() = default;
  // Starts an empty line in buf.
  LineInput(char* buf, std::size_t size);
  // Takes one key code; true once it ended the line.
  bool key(TextScreen& screen, int k);

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t n_ = 0;
  bool second_code_ = false;  // the last key was 0: this one is its scan code
};

}  // namespace satcon
