// The reader thread owns head and the bytes from head on up to tail; the main thread owns tail.
// Each side publishes its index with a release store after touching the bytes, and reads the
// other side's index with an acquire load, so a byte is never read before it is written nor
// overwritten before it is read.
#include "tnc/rx_ring.h"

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
  const std::size_t stored = std::min(n, kCapacity - used);
  // When the ring is full the new bytes go, not the buffered ones: letting head run over tail
  // would make the ring look empty and lose everything it held.
  if (stored < n) dropped_.fetch_add(n - stored, std::memory_order_relaxed);
  if (stored == 0) return 0;

  const std::size_t first = std::min(stored, kSize - head);
  std::memcpy(buffer_ + head, data, first);
  std::memcpy(buffer_, data + first, stored - first);
  head_.store(static_cast<uint16_t>((head + stored) & kMask), std::memory_order_release);
  return stored;
}

int RxRing::pop() {
  const uint16_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return -1;
  const int byte = buffer_[tail];
  tail_.store(static_cast<uint16_t>((tail + 1) & kMask), std::memory_order_release);
  return byte;
}

bool RxRing::empty() const {
  return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
}

std::size_t RxRing::size() const {
  const uint16_t head = head_.load(std::memory_order_acquire);
  const uint16_t tail = tail_.load(std::memory_order_acquire);
  return static_cast<uint16_t>(head - tail) & kMask;
}

uint64_t RxRing::dropped() const { return dropped_.load(std::memory_order_relaxed); }

}  // namespace satcon
