// The four satellites and the choice of the current one, with its calibration table.
#pragma once

#include "ax25/frame_text.h"
#include "telemetry/calibration.h"

namespace satcon {

enum SatelliteIndex : int { kPacsat = 0, kDove = 1, kWeber = 2, kLusat = 3, kNoSatellite = 4 };

// "PACSAT", "DOVE", "WEBER", "LUSAT"; "" for kNoSatellite. Also the calibration file names.
const char* satellite_name(int index);

struct SatelliteState {
  int current_satellite = kNoSatellite;
  bool satellite_changed = false;
};

enum class SelectResult { unchanged, changed, missing_calibration };

// Looks for the names in table order; on a new one makes it current, flags the change and
// points `table` at its table from the source. missing_calibration: its file is missing or
// unusable (the source's failure() says why), `table` then points at the empty table; the
// console must end ("OOPS, ...").
SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable*& table,
                              CalibrationSource& source);
// The same for the satellite a frame names, found already (kNoSatellite: none).
SelectResult select_named_satellite(int named, SatelliteState& state, ChannelTable*& table,
                                    CalibrationSource& source);

}  // namespace satcon
