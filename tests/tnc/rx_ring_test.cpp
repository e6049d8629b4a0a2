#include "tnc/port.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace satcon {
namespace {

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Takes everything in runs of `step` bytes.
std::vector<uint8_t> pop_all(RxRing& ring, std::size_t step = 1000) {
  std::vector<uint8_t> out;
  uint8_t buf[RxRing::kSize];
  for (std::size_t n; (n = ring.pop(buf, step)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

TEST(RxRing, KeepsOrderAcrossTheWrap) {
  auto ring = std::make_unique<RxRing>();
  EXPECT_TRUE(ring->empty());
  uint8_t none[4];
  EXPECT_EQ(ring->pop(none, sizeof none), 0u);
  // Chunk sizes that put both indexes at every kind of place around the wrap.
  for (std::size_t n : {3000u, 3000u, 1u, 4095u, 1096u, 2048u, 4095u}) {
    const std::vector<uint8_t> in = pattern(n, static_cast<uint32_t>(n));
    ASSERT_EQ(ring->push(in.data(), in.size()), n);
    EXPECT_EQ(ring->size(), n);
    EXPECT_EQ(pop_all(*ring, n % 7 + 1000), in);
    EXPECT_TRUE(ring->empty());
  }
}

TEST(RxRing, WhenFullRefusesNewBytesAndKeepsBufferedOnes) {
  auto ring = std::make_unique<RxRing>();
  const std::vector<uint8_t> in = pattern(5000, 7);
  EXPECT_EQ(ring->push(in.data(), in.size()), RxRing::kCapacity);
  EXPECT_FALSE(ring->empty());  // full is not mistaken for empty

  const uint8_t more[3] = {1, 2, 3};
  EXPECT_EQ(ring->push(more, 3), 0u);

  // Room for two more: the first two of the next push go in, the third is refused.
  uint8_t two[2];
  ASSERT_EQ(ring->pop(two, 2), 2u);
  EXPECT_EQ(two[0], in[0]);
  EXPECT_EQ(two[1], in[1]);
  EXPECT_EQ(ring->push(more, 3), 2u);

  std::vector<uint8_t> expected(in.begin() + 2, in.begin() + RxRing::kCapacity);
  expected.push_back(1);
  expected.push_back(2);
  EXPECT_EQ(pop_all(*ring), expected);
}

TEST(RxRing, OneProducerThreadOneConsumer) {
  auto ring = std::make_unique<RxRing>();
  const std::vector<uint8_t> data = pattern(4 << 20, 99);
  std::thread producer([&] {
    std::size_t sent = 0, step = 1;
    while (sent < data.size()) {
      const std::size_t n = std::min({step, data.size() - sent, RxRing::kCapacity});
      // size() never reads low from this side, so once there is room it stays.
      while (RxRing::kCapacity - ring->size() < n) std::this_thread::yield();
      ASSERT_EQ(ring->push(data.data() + sent, n), n);
      sent += n;
      step = step * 7 % 3001 + 1;
    }
  });
  std::size_t mismatches = 0, got = 0, want = 1;
  uint8_t buf[RxRing::kSize];
  while (got < data.size()) {
    // Runs of every length, so the consumer's copies also meet the wrap everywhere.
    const std::size_t n = ring->pop(buf, want);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) mismatches += buf[i] != data[got + i];
    got += n;
    want = want * 5 % 4093 + 1;
  }
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(ring->empty());
}

}  // namespace
}  // namespace satcon
