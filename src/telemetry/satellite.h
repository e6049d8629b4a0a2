// The choice of the current satellite, with its calibration table.
#pragma once

#include "ax25/frame_text.h"
#include "satellites/satellites.h"
#include "telemetry/calibration.h"

namespace satcon {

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
