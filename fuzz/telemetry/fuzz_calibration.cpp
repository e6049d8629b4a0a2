// Any bytes as a calibration file, then a frame of every channel decoded with that table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/telemetry.h"

namespace {

struct Frame {
  satcon::FrameBuffer buf;
  int len = 20;
};

// Every channel in order, then the sums again from 23h, and a lone channel number at the end.
Frame make_frame() {
  Frame f;
  satcon::FrameBuffer& buf = f.buf;
  int& len = f.len;
  for (int ch = 0; ch < satcon::kChannelCount; ++ch) {
    buf.bytes[len++] = static_cast<uint8_t>(ch);
    buf.bytes[len++] = static_cast<uint8_t>(ch & 1 ? 255 - ch : ch * 3);
  }
  for (int ch : {0x23, 0x26, 0x2D, 0x2E, 0x23}) {
    buf.bytes[len++] = static_cast<uint8_t>(ch);
    buf.bytes[len++] = 0;
  }
  buf.bytes[len++] = 0x23;
  buf.bytes[len] = 0;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static satcon::ChannelTable table;
  satcon::parse_calibration(std::string_view(reinterpret_cast<const char*>(data), size), table);
  for (int ch = 0; ch < satcon::kChannelCount; ++ch) {
    const satcon::ChannelRecord& r = table.records[ch];
    if (r.name[15] != '\0' || r.units[7] != '\0' || r.units[8] != '\0' || r.loaded > 1) std::abort();
    if (r.loaded && table.cells[ch].cell_len[255] >= satcon::kCellTextSize) std::abort();
  }

  static const Frame frame = make_frame();
  satcon::CurrentTotals totals;
  satcon::TextScreen screen;
  satcon::decode_tlm_frame(frame.buf, frame.len, table, totals, screen);
  return 0;
}
