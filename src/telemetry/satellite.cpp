// The choice of the current satellite from a frame's text.
#include "telemetry/telemetry.h"

namespace satcon {

SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable*& table,
                              CalibrationSource& source) {
  for (int index = 0; index < kNoSatellite; ++index) {
    if (find_text(text, kSatellites[index].name) >= 0) return select_named_satellite(index, state, table, source);
  }
  return SelectResult::unchanged;
}

SelectResult select_named_satellite(int named, SatelliteState& state, ChannelTable*& table,
                                    CalibrationSource& source) {
  if (named < 0 || named >= kNoSatellite || named == state.current_satellite) return SelectResult::unchanged;
  state.current_satellite = named;
  state.satellite_changed = true;
  ChannelTable* loaded = source.load_calibration(named);
  table = loaded != nullptr ? loaded : &empty_channel_table();
  return loaded != nullptr ? SelectResult::changed : SelectResult::missing_calibration;
}

}  // namespace satcon
