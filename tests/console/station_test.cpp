// The console's station: what it hears makes it ask, its requests go out as the protocol lays
// them out, a satellite's refusal and a failing line are told once.
#include "console/station.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kiss/kiss.h"
#include "telemetry/telemetry.h"

namespace satcon::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A line whose writes fail with `error` (0: taken whole), keeping what was written.
class Line : public PortReader {
 public:
  bool has_data() override { return false; }
  std::size_t take(uint8_t*, std::size_t) override { return 0; }
  long write_some(const uint8_t* p, std::size_t n, uint64_t& line, int& err) override {
    line = 1;
    if (error != 0) {
      err = error;
      return -1;
    }
    written.insert(written.end(), p, p + n);
    return static_cast<long>(n);
  }
  int error = 0;
  Bytes written;
};

Bytes ui(const char* from, int from_ssid, const char* to, uint8_t pid, const std::string& text) {
  AddressField src, dst;
  std::snprintf(src.call, sizeof src.call, "%s", from);
  src.ssid = from_ssid;
  std::snprintf(dst.call, sizeof dst.call, "%s", to);
  Bytes f(300);
  const int n = build_ui_frame(dst, src, pid, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int>(text.size()), f.data(), static_cast<int>(f.size()));
  f.resize(static_cast<std::size_t>(n));
  return f;
}

struct Fixture {
  Line line;
  FixedClock clock{1766311200};
  Transmitter tx{line, clock};
  AddressField own;
  Station station;
  explicit Fixture(bool auto_fill)
      : station(tx, line, nullptr, (parse_station_address("G0ABC-3", own, nullptr), own), RequesterOptions{},
                auto_fill, true) {}
  void hear(const Bytes& f) { station.heard(f.data(), static_cast<int>(f.size()), clock.steady_ms()); }
};

TEST(Station, AsksASatelliteAnnouncingItsQueueAndShowsWhatItSent) {
  Fixture fx(true);
  fx.station.tick(fx.clock.steady_ms());
  EXPECT_TRUE(fx.line.written.empty());  // nothing heard: nothing asked
  // DOVE has no queue to announce: heard, but not asked.
  fx.hear(ui("DOVE", 1, "TLM", 0xF0, "x"));
  fx.station.tick(fx.clock.steady_ms());
  EXPECT_TRUE(fx.line.written.empty());

  fx.hear(ui("PACSAT", 11, "PBLIST", 0xF0, "PB Empty."));
  fx.station.tick(fx.clock.steady_ms());
  const Bytes request = {'P' << 1, 'A' << 1, 'C' << 1, 'S' << 1, 'A' << 1, 'T' << 1, 0xF6,
                         'G' << 1, '0' << 1, 'A' << 1, 'B' << 1, 'C' << 1, ' ' << 1, 0x67,
                         0x03, 0xBD, 0x10, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F};
  Bytes kiss;
  kiss_encode(request.data(), request.size(), kKissData, kiss);
  EXPECT_EQ(fx.line.written, kiss);
  Bytes shown;
  ASSERT_TRUE(fx.station.take_sent(shown));
  EXPECT_EQ(shown, request);

  // Refused for good: told once, with its reason.
  fx.hear(ui("PACSAT", 11, "G0ABC", 0xF0, "NO -4 G0ABC"));
  EXPECT_EQ(fx.station.take_news(), "PACSAT refused the directory fill: command not available");
  EXPECT_EQ(fx.station.take_news(), "");
}

TEST(Station, AFailingLineIsToldOnceAndTheFrameSentWhenItWorksAgain) {
  Fixture fx(false);
  fx.line.error = EIO;
  fx.hear(ui("PACSAT", 11, "PBLIST", 0xF0, "PB Empty."));
  ASSERT_TRUE(fx.station.ask_file(kPacsat, 0x1004));
  fx.station.tick(fx.clock.steady_ms());
  EXPECT_EQ(fx.station.take_news(), "Not sent (" + std::string(std::strerror(EIO)) + "), trying again");
  fx.clock.advance(1);
  fx.tx.pump();
  EXPECT_EQ(fx.station.take_news(), "");
  fx.line.error = 0;
  fx.clock.advance(1);
  fx.tx.pump();
  Bytes shown;
  ASSERT_TRUE(fx.station.take_sent(shown));
  // A whole-file request: nothing of the file held.
  EXPECT_EQ(Bytes(shown.begin() + 14, shown.end()), (Bytes{0x03, 0xBB, 0x10, 0x04, 0x10, 0x00, 0x00, 0xF4, 0x00}));
  EXPECT_EQ(fx.station.take_news(), "");
}

}  // namespace
}  // namespace satcon::test
