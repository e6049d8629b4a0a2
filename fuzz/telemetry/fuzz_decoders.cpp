// Any bytes as a received frame: formatted, then through the telemetry decoder and the status
// decoder of every satellite.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ax25/frame.h"
#include "telemetry/telemetry.h"

namespace {

// Six channels in seven loaded, with coefficients from ordinary to extreme so that the cells and
// the totals line meet wide, infinite and NaN values. Made once, kept for the whole run.
satcon::ChannelTable& make_table() {
  satcon::ChannelTable& table = *new satcon::ChannelTable{};
  const float coefficients[] = {0.0f, -1.0f, 0.5f, 1e6f, -3e38f, std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN()};
  constexpr int n = static_cast<int>(sizeof coefficients / sizeof coefficients[0]);
  for (int ch = 0; ch < satcon::kChannelCount; ++ch) {
    satcon::ChannelRecord& r = table.records[ch];
    std::snprintf(r.name, sizeof r.name, "Channel name %02d", ch % 100);
    if (ch % 5 != 0) std::snprintf(r.units, sizeof r.units, "mA");
    r.a = coefficients[ch % n];
    r.b = coefficients[(ch / n) % n];
    r.c = ch % 3 == 0 ? coefficients[(ch / 2) % n] : 0.0f;
    r.loaded = ch % 7 == 6 ? 0 : 1;
    if (r.loaded) satcon::calibrate_channel(table, ch);
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < static_cast<std::size_t>(satcon::kMinFrameLength)) return 0;
  const int len = static_cast<int>(size < static_cast<std::size_t>(satcon::kMaxFrameLength)
                                       ? size
                                       : static_cast<std::size_t>(satcon::kMaxFrameLength));
  static satcon::ChannelTable& table = make_table();
  satcon::FrameBuffer buffer;
  std::memcpy(buffer.bytes, data, static_cast<std::size_t>(len));
  satcon::FrameText text;
  int info_ptr = -1;
  const satcon::FrameInfo fi = satcon::format_frame(buffer, len, text, info_ptr, 0);

  satcon::CurrentTotals totals;
  satcon::TextScreen screen;
  satcon::decode_tlm_frame(buffer, len, table, totals, screen);
  satcon::TlmValue values[satcon::kMaxTlmPairs];
  const int pairs = satcon::tlm_frame_values(buffer, len, table, values, satcon::kMaxTlmPairs);
  if (pairs != (len > 20 ? (len - 19) / 2 : 0) || pairs > satcon::kMaxTlmPairs) std::abort();
  for (int sat = satcon::kPacsat; sat <= satcon::kNoSatellite; ++sat) {
    satcon::decode_status_frame(buffer, len, fi.info, sat, text, screen);
    if (text.len >= sizeof text.text || text.text[text.len] != '\0') std::abort();
    satcon::StatusField fields[satcon::kMaxStatusFields];
    if (satcon::status_frame_fields(buffer, len, fi.info, sat, fields, satcon::kMaxStatusFields) >
        satcon::kMaxStatusFields)
      std::abort();
  }
  return 0;
}
