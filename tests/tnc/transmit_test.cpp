// The transmit path against a scripted line (down, full, cut off by a drop) and a real pty.
#include "tnc/port.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kiss/kiss.h"
#include "support/files.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;

// A line that does what the test says: down, a room of so many bytes, or a new line.
class ScriptedLine : public PortReader {
 public:
  bool has_data() override { return false; }
  std::size_t take(uint8_t*, std::size_t) override { return 0; }
  long write_some(const uint8_t* p, std::size_t n, uint64_t& line, int& error) override {
    if (line != 0 && line != line_) {
      line = line_;
      return 0;
    }
    line = line_;
    if (down) {
      error = ENOTCONN;
      return -1;
    }
    const std::size_t k = std::min(n, room);
    room -= k;
    got[line_].insert(got[line_].end(), p, p + k);
    return static_cast<long>(k);
  }
  void new_line() { ++line_; }
  bool down = false;
  std::size_t room = SIZE_MAX;
  std::map<uint64_t, Bytes> got;  // bytes written, per line

 private:
  uint64_t line_ = 1;
};

Bytes frame(uint8_t fill, std::size_t n = 20) {
  Bytes f(n, fill);
  f[3] = kFend;  // escaped on the line
  return f;
}

Bytes kiss_of(const Bytes& f) {
  Bytes k;
  kiss_encode(f.data(), f.size(), kKissData, k);
  return k;
}

TEST(Transmitter, ALineDownKeepsTheFrameAndTriesAgainLater) {
  ScriptedLine line;
  FixedClock clock(1766311200);
  Transmitter tx(line, clock);
  const support::TempDir dir;
  const std::string log = dir.path() + "/tx.log";
  std::string error;
  ASSERT_TRUE(tx.open_log(log, error)) << error;

  line.down = true;
  const Bytes f = frame(0x41);
  ASSERT_TRUE(tx.send(f.data(), static_cast<int>(f.size())));
  EXPECT_EQ(tx.due(), clock.steady_ms());
  tx.pump();
  EXPECT_EQ(tx.failure(), "line down");
  EXPECT_EQ(tx.queued(), 1u);
  EXPECT_EQ(tx.due(), clock.steady_ms() + Transmitter::kRetryMs);
  Bytes shown;
  EXPECT_FALSE(tx.take_written(shown));
  // Tried again while still down: one failure, logged once.
  clock.advance(1);
  tx.pump();
  EXPECT_EQ(tx.failures(), 1u);

  line.down = false;
  clock.advance(1);
  tx.pump();
  EXPECT_EQ(tx.failure(), "");
  EXPECT_EQ(tx.due(), -1);
  EXPECT_EQ(line.got[1], kiss_of(f));
  ASSERT_TRUE(tx.take_written(shown));
  EXPECT_EQ(shown, f);

  std::ifstream in(log);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3));
  EXPECT_EQ(l1.rfind("2025-12-21 10:00:00 UTC not sent, will retry: line down: 41 41 41 C0 41", 0), 0u) << l1;
  EXPECT_EQ(l2.rfind("2025-12-21 10:00:02 UTC sent: 41 41 41 C0", 0), 0u) << l2;
}

TEST(Transmitter, AFullLineTakesTheRestLaterAndADropSendsTheFrameAgainWhole) {
  ScriptedLine line;
  FixedClock clock(100);
  Transmitter tx(line, clock);
  const Bytes a = frame(0x61), b = frame(0x62, 40);
  ASSERT_TRUE(tx.send(a.data(), static_cast<int>(a.size())));
  ASSERT_TRUE(tx.send(b.data(), static_cast<int>(b.size())));

  line.room = 10;  // a in part only
  tx.pump();
  EXPECT_EQ(tx.due(), clock.steady_ms() + Transmitter::kFullRetryMs);
  EXPECT_EQ(tx.failure(), "");
  line.room = SIZE_MAX;
  clock.advance_ms(Transmitter::kFullRetryMs);
  tx.pump();
  Bytes both = kiss_of(a);
  const Bytes kb = kiss_of(b);
  both.insert(both.end(), kb.begin(), kb.end());
  EXPECT_EQ(line.got[1], both);

  // A frame half written when the line drops goes out whole on the next line.
  ASSERT_TRUE(tx.send(a.data(), static_cast<int>(a.size())));
  line.room = 5;
  tx.pump();
  line.new_line();
  line.room = SIZE_MAX;
  tx.pump();
  EXPECT_EQ(line.got[2], kiss_of(a));
  EXPECT_EQ(tx.sent(), 3u);
}

TEST(Transmitter, FramesWithdrawnAreLoggedAndAFrameBegunStays) {
  ScriptedLine line;
  FixedClock clock(1766311200);
  Transmitter tx(line, clock);
  const support::TempDir dir;
  std::string error;
  ASSERT_TRUE(tx.open_log(dir.path() + "/tx.log", error)) << error;
  const Bytes a = frame(0x61), b = frame(0x62);
  ASSERT_TRUE(tx.send(a.data(), static_cast<int>(a.size())));
  ASSERT_TRUE(tx.send(b.data(), static_cast<int>(b.size())));
  line.room = 4;  // a begun
  tx.pump();
  EXPECT_EQ(tx.withdraw("withdrawn"), 1u);
  EXPECT_EQ(tx.queued(), 1u);
  line.room = SIZE_MAX;
  tx.pump();
  EXPECT_EQ(line.got[1], kiss_of(a));
  std::ifstream in(dir.path() + "/tx.log");
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_NE(l1.find("UTC withdrawn: 62 62 62 C0"), std::string::npos) << l1;
  EXPECT_NE(l2.find("UTC sent: 61 61 61 C0"), std::string::npos) << l2;
}

TEST(Transmitter, RefusesWhatItCannotHold) {
  ScriptedLine line;
  FixedClock clock;
  Transmitter tx(line, clock);
  line.down = true;
  const Bytes f = frame(1);
  for (std::size_t i = 0; i < Transmitter::kMaxQueued; ++i) ASSERT_TRUE(tx.send(f.data(), static_cast<int>(f.size())));
  EXPECT_FALSE(tx.send(f.data(), static_cast<int>(f.size())));  // the queue is full
  const Bytes big(300, 1);
  Transmitter tx2(line, clock);
  EXPECT_FALSE(tx2.send(big.data(), static_cast<int>(big.size())));  // longer than a FrameBuffer
  EXPECT_FALSE(tx2.send(big.data(), 0));
  std::string error;
  EXPECT_FALSE(tx2.open_log("/nonexistent/dir/tx.log", error));
  EXPECT_NE(error.find("--tx-log"), std::string::npos) << error;
}

TEST(Transmitter, WritesTheKissFrameToARealPty) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  PortSpec spec;
  spec.kind = PortSpec::Kind::serial;
  spec.device = name;
  Started<Port> port = Port::open(spec);
  ASSERT_TRUE(port) << port.reason();
  SystemClock clock;
  Transmitter tx(*port, clock);
  const Bytes f = frame(0xDB, 60);
  ASSERT_TRUE(tx.send(f.data(), static_cast<int>(f.size())));
  tx.pump();
  const Bytes want = kiss_of(f);
  Bytes got;
  for (int tries = 0; tries < 100 && got.size() < want.size(); ++tries) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, want);
  port->close(kPortCloseTimeout);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace satcon
