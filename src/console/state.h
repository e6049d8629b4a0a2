// The console's program-wide state, created by main and kept until exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/captures.h"
#include "kiss/kiss.h"
#include "telemetry/telemetry.h"
#include "tnc/port.h"

namespace satcon {

// File-name buffer of the replay prompt, terminator included (shared with the raw capture's).
inline constexpr std::size_t kReplayNameSize = kRawCaptureNameSize;

struct ConsoleState {
  char com_settings[kComSettingsSize] = "COM1:4800,N,8,1";  // serial settings string
  bool idle_release = false;                             // D option: block instead of polling
  Captures captures;                                     // the raw and text captures (D)
  ChannelTable* channel_table = &empty_channel_table();  // the current satellite's, kept by the source
  SatelliteState satellite;                              // current satellite and its change flag
  CurrentTotals totals;                                  // running current sums of the telemetry
  bool link_shown_up = true;                             // link state last drawn on the menu line
  int capture_error = 0;                                 // a capture write failure not yet shown
  std::string archive_news;                              // a line about the archive not yet shown
  bool line_holds = false;    // the line can be held back while the archive's queue is full (TCP)
  bool archive_held = false;  // held back now: the port's bytes wait until the archive has room
  char archive_mark[3] = "";  // the archive's mark last drawn on the menu line ("" for none yet)
  int frames_since_key_poll = 0;                         // frames since the keyboard was looked at
  CaptureReader replay;                                  // the file being replayed by F
  uint64_t unreal_times = 0;  // timestamps of 2^63 ms or more in the files replayed (no real time)
};

}  // namespace satcon
