// Telemetry frames to channel values, the grid and the totals line; status frames to their
// fields and the status line. The values and fields are what the screen shows, for consumers
// without a screen as well.
#pragma once

#include <cstdint>

#include "ax25/frame_text.h"
#include "screen/text_screen.h"
#include "telemetry/calibration.h"
#include "telemetry/satellite.h"
#include "tnc/frame_buffer.h"

namespace satcon {

struct CurrentTotals {
  float total_array_c = 0;
  float bat_ch_cur = 0;
  float ifb = 0;
  float i_plus_10v = 0;
};

// One pair of a telemetry frame.
struct TlmValue {
  int channel;                  // channel number byte from the frame
  uint8_t raw;                  // raw value
  bool calibrated;              // channel < 80 with a loaded record
  float value;                  // engineering value, as the grid computes it (when calibrated)
  const ChannelRecord* record;  // name and units (when calibrated), else nullptr
};

// The most pairs a frame holds: from byte 20 to the longest frame, an odd last byte included.
inline constexpr int kMaxTlmPairs = (kMaxFrameLength - 20 + 1) / 2;

// Every pair of a formatted telemetry frame from byte 20, in frame order; gives the count (at
// most max). An odd last channel number pairs with raw 0.
int tlm_frame_values(const FrameBuffer& buffer, int len, const ChannelTable& table, TlmValue* out, int max);

// One field of a status line.
struct StatusField {
  const char* name;  // "TXA", "TXB", "TX Pwr", "SbT", "BCR", "SCR", "LP", "HI", "BT", "WC"
  unsigned value;
};

// The most fields a status line holds (PACSAT's).
inline constexpr int kMaxStatusFields = 10;

// The fields of the status line of the current satellite, in line order; gives the count (0 for
// no satellite). `info` is the offset of the frame's own information field (-1 when it has
// none). Fields past the frame's end (or past the end of its information text, or with no hex
// digit) are 0.
int status_frame_fields(const FrameBuffer& buffer, int len, int info, int current_satellite, StatusField* out,
                        int max);

// The cell text of one pair ("" when the channel is 80 or more or not loaded), updating the
// totals and the record's last_raw.
void decode_tlm_channel(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals,
                        char (&cell)[kCellTextSize]);

// Writes the grid cells of every pair from byte 20 of the formatted frame, and the totals line
// at (24, 10) when the frame holds channel 23h, through the screen's standard output; keeps
// the raw value of each loaded channel in its last_raw.
void decode_tlm_frame(const FrameBuffer& buffer, int len, ChannelTable& table, CurrentTotals& totals,
                      TextScreen& screen);

// Writes the status line of the current satellite on row 25 (after blanking columns 1-36),
// from status_frame_fields. The line is built in `text`, overwriting the frame's text.
void decode_status_frame(const FrameBuffer& buffer, int len, int info, int current_satellite,
                         FrameText& text, TextScreen& screen);

}  // namespace satcon
