// The receive ring. The reader thread owns head and the bytes from head on up to tail; the main
// thread owns tail. Each side publishes its index with a release store after touching the bytes,
// and reads the other side's index with an acquire load, so a byte is never read before it is
// written nor overwritten before it is read.
#include "tnc/port.h"

#include <algorithm>
#include <cstring>

namespace satcon {

namespace {
constexpr uint16_t kMask = RxRing::kSize - 1;
static_assert((RxRing::kSize & kMask) == 0, "ring size must be a power of two");
}  // namespace

std::size_t RxRing::push(const uint8_t* data, std::size_t n) {
  const uint16_t head = head_.load(std::memory_order_relaxed);
  const uint16_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t used = static_cast<uint16_t>(head - tail) & kMask;
  // When the ring is full the new bytes are refused, not the buffered ones overrun: letting
  // head run over tail would make the ring look empty and lose everything it held.
  const std::size_t stored = std::min(n, kCapacity - used);
  if (stored == 0) return 0;
  const std::size_t first = std::min(stored, kSize - head);
  std::memcpy(buffer_ + head, data, first);
  std::memcpy(buffer_, data + first, stored - first);
  head_.store(static_cast<uint16_t>((head + stored) & kMask), std::memory_order_release);
  return stored;
}

std::size_t RxRing::pop(uint8_t* out, std::size_t max) {
  const uint16_t tail = tail_.load(std::memory_order_relaxed);
  const uint16_t head = head_.load(std::memory_order_acquire);
  const std::size_t n = std::min<std::size_t>(static_cast<uint16_t>(head - tail) & kMask, max);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, kSize - tail);
  std::memcpy(out, buffer_ + tail, first);
  std::memcpy(out + first, buffer_, n - first);
  tail_.store(static_cast<uint16_t>((tail + n) & kMask), std::memory_order_release);
  return n;
}

bool RxRing::empty() const {
  return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
}

std::size_t RxRing::size() const {
  const uint16_t head = head_.load(std::memory_order_acquire);
  const uint16_t tail = tail_.load(std::memory_order_acquire);
  return static_cast<uint16_t>(head - tail) & kMask;
}

}  // namespace satcon
