#include "tnc/rx_ring.h"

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

std::vector<uint8_t> pop_all(RxRing& ring) {
  std::vector<uint8_t> out;
  for (int b; (b = ring.pop()) >= 0;) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(RxRing, KeepsOrderAcrossTheWrap) {
  auto ring = std::make_unique<RxRing>();
  EXPECT_TRUE(ring->empty());
  EXPECT_EQ(ring->pop(), -1);
  // Chunk sizes that put both indexes at every kind of place around the wrap.
  for (std::size_t n : {3000u, 3000u, 1u, 4095u, 1096u, 2048u, 4095u}) {
    const std::vector<uint8_t> in = pattern(n, static_cast<uint32_t>(n));
    ASSERT_EQ(ring->push(in.data(), in.size()), n);
    EXPECT_EQ(ring->size(), n);
    EXPECT_EQ(pop_all(*ring), in);
    EXPECT_TRUE(ring->empty());
  }
  EXPECT_EQ(ring->dropped(), 0u);
}

TEST(RxRing, WhenFullDropsNewBytesAndKeepsBufferedOnes) {
  auto ring = std::make_unique<RxRing>();
  const std::vector<uint8_t> in = pattern(5000, 7);
  EXPECT_EQ(ring->push(in.data(), in.size()), RxRing::kCapacity);
  EXPECT_EQ(ring->dropped(), 5000u - RxRing::kCapacity);
  EXPECT_FALSE(ring->empty());  // full is not mistaken for empty

  const uint8_t more[3] = {1, 2, 3};
  EXPECT_EQ(ring->push(more, 3), 0u);
  EXPECT_EQ(ring->dropped(), 5003u - RxRing::kCapacity);

  // Room for two more: the first two of the next push go in, the third is dropped.
  ASSERT_EQ(ring->pop(), in[0]);
  ASSERT_EQ(ring->pop(), in[1]);
  EXPECT_EQ(ring->push(more, 3), 2u);
  EXPECT_EQ(ring->dropped(), 5004u - RxRing::kCapacity);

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
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    int b;
    while ((b = ring->pop()) < 0) std::this_thread::yield();
    if (b != data[i]) ++mismatches;
  }
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(ring->empty());
  EXPECT_EQ(ring->dropped(), 0u);
}

}  // namespace
}  // namespace satcon
