// Telemetry frames to the channel grid and the totals line; status frames to the status line.
#pragma once

#include "ax25/frame_text.h"
#include "screen/text_screen.h"
#include "telemetry/satellite.h"
#include "tnc/frame_buffer.h"

namespace satcon {

struct CurrentTotals {
  float total_array_c = 0;
  float bat_ch_cur = 0;
  float ifb = 0;
  float i_plus_10v = 0;
};

// One cell: 25 characters and a terminator.
inline constexpr int kCellTextSize = 26;

// The cell text of one pair ("" when the channel is 80 or more or not loaded), updating the
// totals and the record's last_raw.
void decode_tlm_channel(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals,
                        char (&cell)[kCellTextSize]);

// Writes the grid cells of every pair from byte 20 of the formatted frame, and the totals line
// at (24, 10) when the frame holds channel 23h, through the screen's standard output.
void decode_tlm_frame(const FrameBuffer& buffer, int len, ChannelTable& table, CurrentTotals& totals,
                      TextScreen& screen);

// Writes the status line of the current satellite on row 25 (after blanking columns 1-36).
// `info` is the offset of the frame's own information field (-1 when it has none); the line
// is built in `text`, overwriting the frame's text. Fields past the frame's end (or past the end
// of its information text, or with no hex digit) show 0.
void decode_status_frame(const FrameBuffer& buffer, int len, int info, int current_satellite,
                         FrameText& text, TextScreen& screen);

}  // namespace satcon
