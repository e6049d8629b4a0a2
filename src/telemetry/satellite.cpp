// The choice of the current satellite from a frame's text.
#include "telemetry/satellite.h"

namespace satcon {

SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable*& table,
                              CalibrationSource& source) {
  for (int index = 0; index < kNoSatellite; ++index) {
    if (find_text(text, kSatellites[index].name) < 0) continue;
    if (index == state.current_satellite) return SelectResult::unchanged;
    state.current_satellite = index;
    state.satellite_changed = true;
    ChannelTable* loaded = source.load_calibration(index);
    table = loaded != nullptr ? loaded : &empty_channel_table();
    return loaded != nullptr ? SelectResult::changed : SelectResult::missing_calibration;
  }
  return SelectResult::unchanged;
}

}  // namespace satcon
