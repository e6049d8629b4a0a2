// One AX.25 frame as a KISS reader delivers it: no KISS framing, no checksum.
#pragma once

#include <cstdint>

namespace satcon {

// Room for a frame of up to 299 bytes plus the 0 that the formatter stores after it.
inline constexpr int kFrameBufferSize = 300;
inline constexpr int kMaxFrameLength = kFrameBufferSize - 1;
// Two addresses: anything shorter is not a frame and is skipped by both readers.
inline constexpr int kMinFrameLength = 14;

struct FrameBuffer {
  uint8_t bytes[kFrameBufferSize] = {};
};

}  // namespace satcon
