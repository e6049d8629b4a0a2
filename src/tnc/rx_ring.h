// The receive ring between a port's reader thread (sole writer of head) and the main thread
// (sole writer of tail).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace satcon {

class RxRing {
 public:
  static constexpr std::size_t kSize = 4096;
  // Both indexes wrap from kSize - 1 to 0 and head == tail means empty, so one slot stays free.
  static constexpr std::size_t kCapacity = kSize - 1;

  // Reader thread: stores what fits and gives how many; the buffered bytes are never overrun.
  std::size_t push(const uint8_t* data, std::size_t n);
  // Main thread: takes up to `max` bytes into `out`; gives how many (0 when empty).
  std::size_t pop(uint8_t* out, std::size_t max);
  bool empty() const;
  // Bytes buffered; exact for either side's own view, an upper bound for the writer.
  std::size_t size() const;

 private:
  uint8_t buffer_[kSize] = {};
  std::atomic<uint16_t> head_{0};
  std::atomic<uint16_t> tail_{0};
};

}  // namespace satcon
