// Any bytes as a raw capture: every frame the file reader cuts is formatted, and the port
// reader, fed the same bytes, must cut exactly the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ax25/frame_text.h"
#include "tnc/kiss.h"

namespace {

// The bytes as a port that has them all at once; time passes only while it is waited on.
class BytesPort final : public satcon::PortReader {
 public:
  BytesPort(const uint8_t* data, std::size_t size, satcon::FixedClock& clock)
      : data_(data), size_(size), clock_(clock) {}
  bool has_data() override { return pos_ < size_; }
  int get_byte() override { return pos_ < size_ ? data_[pos_++] : -1; }
  void wait(int) override { clock_.advance(1); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  satcon::FixedClock& clock_;
};

struct Guarded {
  satcon::FrameBuffer frame;
  uint8_t guard[16];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::vector<uint8_t>> frames;
  Guarded buffer;
  std::memset(buffer.guard, 0x5A, sizeof buffer.guard);

  satcon::CaptureReader file(data, size);
  for (int len; (len = satcon::kiss_read_file_frame(buffer.frame, file)) >= 0;) {
    if (len < satcon::kMinFrameLength || len > satcon::kMaxFrameLength) std::abort();
    frames.emplace_back(buffer.frame.bytes, buffer.frame.bytes + len);
  }

  satcon::FixedClock clock(0);
  BytesPort port(data, size, clock);
  satcon::PortFrameSource src{port, clock};
  std::size_t n = 0;
  for (int len; (len = satcon::kiss_read_port_frame(buffer.frame, src)) >= 0; ++n) {
    if (n >= frames.size() || static_cast<std::size_t>(len) != frames[n].size() ||
        std::memcmp(buffer.frame.bytes, frames[n].data(), frames[n].size()) != 0) {
      std::abort();
    }
  }
  if (n != frames.size()) std::abort();

  satcon::FrameText text;
  int info_ptr = -1;
  for (const std::vector<uint8_t>& f : frames) {
    std::memcpy(buffer.frame.bytes, f.data(), f.size());
    satcon::format_frame(buffer.frame, static_cast<int>(f.size()), text, info_ptr, 0);
    if (std::strlen(text.text) >= sizeof text.text) std::abort();
  }
  for (uint8_t g : buffer.guard) {
    if (g != 0x5A) std::abort();
  }
  return 0;
}
