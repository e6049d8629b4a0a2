// Any bytes as a raw capture: every frame the file reader cuts is formatted, and the line path
// and the deframer fed a byte at a time, given the same bytes, must cut exactly the same frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ax25/frame.h"
#include "kiss/kiss.h"
#include "tnc/port.h"

namespace {

// The bytes as a port that has them all at once, handed out in odd-sized runs.
class BytesPort final : public satcon::PortReader {
 public:
  BytesPort(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool has_data() override { return pos_ < size_; }
  std::size_t take(uint8_t* out, std::size_t max) override {
    const std::size_t n = std::min({max, size_ - pos_, std::size_t{61}});
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Frame {
  std::vector<uint8_t> bytes;
  int64_t time;
};

bool same(const Frame& f, const uint8_t* p, int len, int64_t time) {
  return static_cast<std::size_t>(len) == f.bytes.size() && std::memcmp(p, f.bytes.data(), f.bytes.size()) == 0 &&
         time == f.time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<Frame> frames;
  satcon::FrameBuffer buffer;
  satcon::CaptureReader file(data, size);
  for (int len; (len = file.next_frame(buffer)) >= 0;) {
    if (len < satcon::kMinFrameLength || len > satcon::kMaxFrameLength) std::abort();
    frames.push_back({std::vector<uint8_t>(buffer.bytes, buffer.bytes + len), file.frame_time_ms()});
  }

  satcon::FixedClock clock(0);
  BytesPort port(data, size);
  satcon::LineFrames rx(port, clock);
  std::size_t n = 0;
  for (int len; (len = rx.next()) >= 0; ++n) {
    if (n >= frames.size() || !same(frames[n], rx.deframer().frame().bytes, len, rx.deframer().frame_time_ms()))
      std::abort();
  }
  if (n != frames.size()) std::abort();

  satcon::KissDeframer one;
  n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (one.feed(data + i, 1) != 1) std::abort();
    if (one.frame_len() < 0) continue;
    if (n >= frames.size() || !same(frames[n], one.frame().bytes, one.frame_len(), one.frame_time_ms())) std::abort();
    ++n;
  }
  if (n != frames.size()) std::abort();

  satcon::FrameText text;
  int info_ptr = -1;
  for (const Frame& f : frames) {
    std::memcpy(buffer.bytes, f.bytes.data(), f.bytes.size());
    satcon::format_frame(buffer, static_cast<int>(f.bytes.size()), text, info_ptr, 0);
    if (std::strlen(text.text) >= sizeof text.text) std::abort();
  }
  return 0;
}
