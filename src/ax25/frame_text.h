// AX.25 frame to text: header "SRC-s>DST-d ", then the control field and information rendered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "clock/clock.h"
#include "tnc/frame_buffer.h"

namespace satcon {

// Enough for the longest text of a frame that fits FrameBuffer, terminator included.
inline constexpr int kFrameTextSize = 336;

struct FrameText {
  char text[kFrameTextSize] = {};
  std::size_t len = 0;  // strlen(text)
};

// What format_frame learnt about the frame beyond its text.
struct FrameInfo {
  int info = -1;          // offset of this frame's information field in the buffer (I and UI frames), else -1
};

// Fills `text` from the `len`-byte frame in `buffer` and changes the buffer in place (the byte
// at len becomes 0, callsigns shifted down, SSID bytes become hex digits, CR becomes LF in the
// information of I and UI frames). `now` is the UTC time for the time line of UI frames.
// Sets `info_ptr` for UI frames and leaves it alone otherwise.
FrameInfo format_frame(FrameBuffer& buffer, int len, FrameText& text, int& info_ptr, std::time_t now);

// The 25-character "Tue Jan 01 00:00:00 1970\n" form of `t` as UTC, into buf (26 bytes).
void format_utc_line(std::time_t t, char (&buf)[26]);

// For a time without a calendar text (has_calendar_text): the time line that format_frame wrote into `text` for a UI frame
// gets the milliseconds ("253402300800000 ms"), padded to the line's shape.
void put_ms_time_line(FrameText& text, int64_t ms);

// Plain substring search of the frame text (">TLM", ">STATUS", "uptime", satellite names).
// Returns the offset of the first match, or -1.
int find_text(const FrameText& text, const char* needle);

}  // namespace satcon
