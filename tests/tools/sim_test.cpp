// The simulated TNC: its frames against the console's decoders, its stream, and the binary.
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "kiss/kiss.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "telemetry/telemetry.h"

namespace satcon::sim {
namespace {

constexpr std::time_t kNow = 0;
constexpr const char kNowLine[] = "Thu Jan 01 00:00:00 1970\n";

std::string header(const Frame& f) {
  const char* hex = "0123456789ABCDEF";
  return f.src.call + "-" + hex[f.src.ssid] + ">" + f.dst.call + "-" + hex[f.dst.ssid] + " ";
}

std::string info_text(const Frame& f) {
  std::string s(f.info.begin(), f.info.end());
  s = s.substr(0, s.find('\0'));
  for (char& c : s) {
    if (c == '\r') c = '\n';
  }
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

// A text-form status field as the console reads it: blanks skipped, at most two hex digits.
int hex_field(const uint8_t* p) {
  while (*p == ' ') ++p;
  int v = 0;
  for (int i = 0; i < 2 && std::isxdigit(*p); ++i, ++p) v = v * 16 + (std::isdigit(*p) ? *p - '0' : (*p | 0x20) - 'a' + 10);
  return v;
}

std::vector<uint8_t> stream_of(const std::vector<SimFrame>& frames) {
  std::vector<uint8_t> bytes;
  for (const SimFrame& f : frames) kiss_encode(build_frame(f.frame), bytes);
  return bytes;
}

std::vector<SimFrame> generate(uint32_t seed, int n, std::vector<int> sats = {}) {
  PassGenerator gen(seed, std::move(sats));
  std::vector<SimFrame> frames;
  for (int i = 0; i < n; ++i) frames.push_back(gen.next());
  return frames;
}

// What the console's readers make of each frame: read back from the KISS stream, formatted, and
// held against what the simulator meant to send.
TEST(SimStream, ReadsBackAsTheFramesItMeant) {
  const std::vector<SimFrame> frames = generate(7, 400);
  const std::vector<uint8_t> bytes = stream_of(frames);
  CaptureReader reader(bytes.data(), bytes.size());

  std::set<Kind> kinds;
  std::map<int, std::set<Kind>> per_satellite;
  bool short_callsign = false;
  for (const SimFrame& want : frames) {
    SCOPED_TRACE(testing::Message() << kind_name(want.kind) << " of " << kSatelliteNames[want.satellite]);
    kinds.insert(want.kind);
    per_satellite[want.satellite].insert(want.kind);
    const std::vector<uint8_t> built = build_frame(want.frame);

    FrameBuffer buffer;
    int len = reader.next_frame(buffer);
    ASSERT_EQ(len, static_cast<int>(built.size()));
    ASSERT_EQ(0, std::memcmp(buffer.bytes, built.data(), built.size()));

    FrameText text;
    int info_ptr = -1;
    FrameInfo fi = format_frame(buffer, len, text, info_ptr, kNow);
    const std::string got(text.text, text.len);
    const std::string head = header(want.frame);
    const uint8_t c = want.frame.control;
    char line[64];
    for (const Address* a : {&want.frame.src, &want.frame.dst}) short_callsign |= a->call.size() == 5;

    // The console follows the passes: no frame names a satellite other than its own.
    for (int s = 0; s < kSatellites; ++s) {
      if (s != want.satellite) {
        EXPECT_EQ(find_text(text, kSatelliteNames[s]), -1) << got;
      }
    }

    switch (want.kind) {
      case Kind::telemetry: {
        EXPECT_EQ(got, head + kNowLine + info_text(want.frame));
        EXPECT_EQ(want.frame.dst.call, "TLM");
        ASSERT_EQ(len, 20 + 2 * static_cast<int>(want.channels.size()));
        for (std::size_t i = 0; i < want.channels.size(); ++i) {
          EXPECT_EQ(buffer.bytes[20 + 2 * i], want.channels[i].first);
          EXPECT_EQ(buffer.bytes[21 + 2 * i], want.channels[i].second);
        }
        // Channel 23h comes before the array, bus and charge channels, so the totals mean something.
        std::vector<int> order;
        for (auto [ch, raw] : want.channels) order.push_back(ch);
        auto at = [&](int ch) { return std::find(order.begin(), order.end(), ch) - order.begin(); };
        for (int ch : {0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2D, 0x2E}) {
          ASSERT_LT(at(ch), static_cast<long>(order.size())) << ch;
          EXPECT_LT(at(0x23), at(ch));
        }
        break;
      }
      case Kind::status: {
        EXPECT_GE(find_text(text, ">STATUS"), 0);
        EXPECT_EQ(find_text(text, ">TLM"), -1);
        const StatusValues& v = want.status;
        const uint8_t* b = buffer.bytes;
        if (want.satellite == 0) {
          ASSERT_GE(len, 37);
          EXPECT_EQ(b[23], v.bcr);
          EXPECT_EQ(b[26] & 0x0F, v.tx_power);
          EXPECT_EQ(b[27] & 3, v.tx_bits);
          EXPECT_EQ(b[29] & 0x80, v.sbt);
          const uint8_t rest[] = {v.lp, v.hi, v.bt, v.scr, v.wc};
          EXPECT_EQ(0, std::memcmp(b + 32, rest, sizeof rest));
        } else {
          ASSERT_GE(fi.info, 0);
          ASSERT_GT(std::strlen(reinterpret_cast<const char*>(b + fi.info)), 28u);
          EXPECT_EQ(hex_field(b + fi.info + kStatusTextBcr), v.bcr);
          EXPECT_EQ(hex_field(b + fi.info + kStatusTextTxPower), v.tx_power);
          EXPECT_EQ(hex_field(b + fi.info + kStatusTextTxBits), v.tx_bits);
          EXPECT_EQ(hex_field(b + fi.info + kStatusTextSbt), v.sbt);
        }
        break;
      }
      case Kind::uptime: {
        int at = find_text(text, "uptime");
        ASSERT_GE(at, 0);
        EXPECT_EQ(find_text(text, ">TLM"), -1);
        EXPECT_EQ(find_text(text, ">STATUS"), -1);
        // The 58 characters the view shows hold no line end.
        EXPECT_EQ(got.substr(static_cast<std::size_t>(at), 58).find('\n'), std::string::npos);
        EXPECT_EQ(got, head + kNowLine + info_text(want.frame));
        break;
      }
      case Kind::beacon:
      case Kind::digipeated_ui:
        EXPECT_EQ(got, head + kNowLine + info_text(want.frame));
        EXPECT_EQ(want.kind == Kind::digipeated_ui, !want.frame.digis.empty());
        EXPECT_EQ(find_text(text, "uptime"), -1);
        break;
      case Kind::i_frame:
        std::snprintf(line, sizeof line, "NR=%d P/F=%d NS=%d PID=F0\n", c >> 5, (c >> 4) & 1, (c >> 1) & 7);
        EXPECT_EQ(got, head + line + info_text(want.frame));
        break;
      case Kind::rr:
      case Kind::rnr:
      case Kind::rej: {
        const char* name = want.kind == Kind::rr ? "RR" : want.kind == Kind::rnr ? "RNR" : "REJ";
        std::snprintf(line, sizeof line, "%s NR=%d P/F=%d\n", name, c >> 5, (c >> 4) & 1);
        EXPECT_EQ(got, head + line);
        break;
      }
      case Kind::sabm: EXPECT_EQ(got, head + " SABM\n"); break;
      case Kind::ua: EXPECT_EQ(got, head + " UA\n"); break;
      case Kind::disc: EXPECT_EQ(got, head + " DISC\n"); break;
      case Kind::dm: EXPECT_EQ(got, head + " DM\n"); break;
      case Kind::frmr: EXPECT_EQ(got, head + " FRMR"); break;
    }
  }
  FrameBuffer buffer;
  EXPECT_EQ(reader.next_frame(buffer), -1);  // nothing left over

  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(Kind::frmr) + 1);  // every kind
  EXPECT_TRUE(short_callsign);
  ASSERT_EQ(per_satellite.size(), 4u);
  for (auto& [sat, seen] : per_satellite) {
    SCOPED_TRACE(kSatelliteNames[sat]);
    for (Kind k : {Kind::telemetry, Kind::status, Kind::uptime}) EXPECT_TRUE(seen.count(k));
  }
}

TEST(SimStream, PassesComeOneSatelliteAtATimeAndValuesDrift) {
  const std::vector<SimFrame> frames = generate(3, 600, {2, 0});
  std::vector<int> pass_order;
  std::map<int, std::set<int>> array_values;  // satellite -> raw values of channel 26h
  for (const SimFrame& f : frames) {
    if (pass_order.empty() || pass_order.back() != f.satellite) pass_order.push_back(f.satellite);
    for (auto [ch, raw] : f.channels) {
      if (ch == 0x26) array_values[f.satellite].insert(raw);
    }
  }
  ASSERT_GE(pass_order.size(), 4u);
  for (std::size_t i = 0; i < pass_order.size(); ++i) EXPECT_EQ(pass_order[i], i % 2 == 0 ? 2 : 0);
  // The side panels follow the spin: many different currents, down to darkness.
  for (auto& [sat, values] : array_values) {
    EXPECT_GT(values.size(), 20u);
    EXPECT_LT(*values.begin(), 10);
  }
}

TEST(SimStream, SeedMakesTheStreamRepeatable) {
  EXPECT_EQ(stream_of(generate(5, 120)), stream_of(generate(5, 120)));
  EXPECT_NE(stream_of(generate(5, 120)), stream_of(generate(6, 120)));
}

TEST(SimFrames, AddressesAndKissEscapes) {
  Frame f;
  f.dst = {"CQ", 0};
  f.src = {"N0SIM", 10};
  f.digis = {{"RELAY", 1, true}};
  f.control = kUi;
  f.pid = 0xF0;
  f.info = {0xC0, 0xDB, 0xDC, 'x'};
  const std::vector<uint8_t> frame = build_frame(f);
  const std::vector<uint8_t> want_frame = {
      'C' << 1, 'Q' << 1, 0x40, 0x40, 0x40, 0x40, 0x60,                         // CQ-0
      'N' << 1, '0' << 1, 'S' << 1, 'I' << 1, 'M' << 1, 0x40, 0x60 | 10 << 1,   // N0SIM-10
      'R' << 1, 'E' << 1, 'L' << 1, 'A' << 1, 'Y' << 1, 0x40, 0xE0 | 1 << 1 | 1,  // RELAY-1*, last
      0x03, 0xF0, 0xC0, 0xDB, 0xDC, 'x'};
  EXPECT_EQ(frame, want_frame);

  std::vector<uint8_t> kiss;
  kiss_encode({0x01, 0xC0, 0xDB, 0xC0}, kiss);
  const std::vector<uint8_t> want_kiss = {0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xDB, 0xDC, 0xC0};
  EXPECT_EQ(kiss, want_kiss);

  EXPECT_EQ(i_control(2, true, 2), 0x54);
  EXPECT_EQ(s_control(kRej, 2, false), 0x49);
}

TEST(SimOptions, SatelliteLists) {
  struct Case {
    const char* list;
    bool ok;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"PACSAT,dove", true, {0, 1}},
      {"lusat,WEBER,DOVE,PACSAT", true, {3, 2, 1, 0}},
      {"DOVE,DOVE", true, {1}},  // a repeat adds nothing
      {"", false, {}},
      {"PACSAT,", false, {}},
      {"PACSAT DOVE", false, {}},
      {"OSCAR", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    EXPECT_EQ(parse_satellites(c.list, got), c.ok) << c.list;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.list;
    }
  }
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  return support::text_bytes(support::read_file(path).value_or(""));
}

// The shipped calibration files describe every channel the simulator sends, and turn the
// example capture's raw values into plausible engineering values.
TEST(ExampleData, CalibrationFilesFitTheCapture) {
  const std::string dir = std::string(SATCON_SOURCE_DIR) + "/examples/";
  ChannelTable tables[kSatellites];
  for (int s = 0; s < kSatellites; ++s) {
    std::vector<uint8_t> file = read_bytes(dir + kSatelliteNames[s]);
    ASSERT_FALSE(file.empty()) << kSatelliteNames[s];
    parse_calibration(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), tables[s]);
  }

  std::vector<uint8_t> capture = read_bytes(dir + "pass.kiss");
  CaptureReader reader(capture.data(), capture.size());
  FrameBuffer buffer;
  int len = 0, frames = 0;
  std::set<int> heard;
  while ((len = reader.next_frame(buffer)) >= 0) {
    ++frames;
    FrameText text;
    int info_ptr = -1;
    format_frame(buffer, len, text, info_ptr, kNow);
    if (find_text(text, ">TLM") < 0) continue;
    int sat = -1;
    for (int s = kSatellites - 1; s >= 0; --s) {
      if (find_text(text, kSatelliteNames[s]) >= 0) sat = s;
    }
    ASSERT_GE(sat, 0) << text.text;
    heard.insert(sat);
    for (int i = 20; i + 1 < len; i += 2) {
      const ChannelRecord& r = tables[sat].records[buffer.bytes[i]];
      SCOPED_TRACE(testing::Message() << kSatelliteNames[sat] << " channel " << int{buffer.bytes[i]});
      ASSERT_EQ(r.loaded, 1);
      float x = buffer.bytes[i + 1];
      float y = r.a + r.b * x + r.c * x * x;
      const std::string units = r.units;
      if (units == "C") {
        EXPECT_TRUE(y > -40 && y < 60) << y;
      } else if (units == "V") {
        EXPECT_TRUE(y > -15 && y < 30) << y;
      } else if (units == "A") {
        EXPECT_TRUE(y > -0.1 && y < 3) << y;
      }
    }
  }
  EXPECT_GE(frames, 200);
  EXPECT_EQ(heard.size(), 4u);
}

// --- the binary ---

// The simulator with its standard output on a pipe and its errors discarded.
support::Child spawn(std::vector<std::string> args, bool ignore_sigint = false) {
  args.insert(args.begin(), SATCON_SIM_BINARY);
  support::ChildOptions opts;
  opts.env = support::sanitizer_env();
  opts.discard_stderr = true;
  opts.ignore_sigint = ignore_sigint;  // as a shell starts a background command
  return support::Child(std::move(args), std::move(opts));
}

// Reads the pty the simulator serves until `done` says enough or the generous timeout passes.
template <typename Done>
std::string read_until(int fd, Done done) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, support::ms_left(deadline)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SimBinary, WritesTheGeneratorsStreamToAFile) {
  support::TempDir dir;
  const std::string path = dir.file("pass.kiss");
  support::Child c = spawn({"--out", path, "--fast", "--frames", "50", "--seed", "9", "--sats", "dove,lusat"});
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.output(), "");  // nothing on stdout
  EXPECT_EQ(support::read_file(path), support::as_string(stream_of(generate(9, 50, {1, 3}))));
}

TEST(SimBinary, StandardOutputByDefaultAndBadOptions) {
  support::Child c = spawn({"--fast", "--seed", "4"});
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.output(), support::as_string(stream_of(generate(4, 200))));  // 200 frames unless told

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--baud", "0"}, {"--frames", "-3"}, {"--sats", "OSCAR"}, {"--seed"}, {"--pty", "--out", "x"}, {"--bogus"}}) {
    support::Child b = spawn(bad);
    EXPECT_EQ(b.wait_exit(), 1) << bad[0];
  }
}

TEST(SimBinary, PtyServesAConsoleThatOpensItLateAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    support::Child c = spawn({"--pty", "--baud", "115200"});
    const std::optional<std::string> path = c.wait_for_line("");
    ASSERT_TRUE(path.has_value()) << c.output();
    ASSERT_EQ(path->rfind("/dev/pts/", 0), 0u) << *path;

    // Opened after the simulator has been writing: whole frames arrive from then on.
    int slave = open(path->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    std::string bytes = read_until(slave, [](const std::string& s) { return s.size() > 4000; });
    close(slave);
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    CaptureReader reader(data.data(), data.size());
    FrameBuffer buffer;
    int frames = 0;
    while (reader.next_frame(buffer) >= kMinFrameLength) ++frames;
    EXPECT_GE(frames, 10);

    ASSERT_TRUE(c.signal(sig));
    EXPECT_EQ(c.wait_exit(), 0);
  }
}

// One of the signal dispositions in /proc/PID/status ("SigIgn", "SigCgt") has SIGINT.
bool sigint_in(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  ADD_FAILURE() << "no " << field;
  return false;
}

TEST(SimBinary, InheritedIgnoredSigintStaysIgnored) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored);
    support::Child c = spawn({"--pty"}, ignored);
    // The path is printed after the handlers are in place.
    ASSERT_TRUE(c.wait_for_line("").has_value());
    EXPECT_EQ(sigint_in(c.pid(), "SigIgn"), ignored);
    EXPECT_EQ(sigint_in(c.pid(), "SigCgt"), !ignored);
    ASSERT_TRUE(c.signal(SIGTERM));
    EXPECT_EQ(c.wait_exit(), 0);
  }
}

}  // namespace
TEST(SimBinary, TimestampsCarryTheSimulatedTimeAndAddNothingElse) {
  auto run = [](std::vector<std::string> args) {
    support::Child c = spawn(std::move(args));
    EXPECT_EQ(c.wait_exit(), 0);
    const std::string got = c.output();
    return std::vector<uint8_t>(got.begin(), got.end());
  };
  const std::vector<uint8_t> plain = run({"--fast", "--frames", "40", "--seed", "3"});
  const std::vector<uint8_t> stamped =
      run({"--fast", "--frames", "40", "--seed", "3", "--timestamps", "--start", "1766311200"});

  // Each frame is preceded by its timestamp frame: reading both streams gives the same frames,
  // the stamped one with the simulated times, which advance with the line.
  const std::vector<SimFrame> frames = generate(3, 40);
  satcon::CaptureReader a(plain.data(), plain.size()), b(stamped.data(), stamped.size());
  satcon::FrameBuffer fa, fb;
  std::size_t n = 0;
  int64_t last = 0;
  for (int la; (la = a.next_frame(fa)) >= 0; ++n) {
    ASSERT_EQ(b.next_frame(fb), la);
    EXPECT_EQ(std::memcmp(fa.bytes, fb.bytes, static_cast<std::size_t>(la)), 0);
    EXPECT_EQ(a.frame_time_ms(), satcon::kNoTime);
    ASSERT_LT(n, frames.size());
    EXPECT_EQ(b.frame_time_ms(), 1766311200000 + static_cast<int64_t>(frames[n].time_s * 1000.0));
    EXPECT_GT(b.frame_time_ms(), last);
    last = b.frame_time_ms();
  }
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(b.next_frame(fb), -1);
  // Nothing but the 40 timestamp frames was added.
  std::size_t added = 0;
  for (const SimFrame& f : frames) {
    uint8_t ts[satcon::kiss_encoded_max(satcon::kKissTimestampBytes)];
    added += satcon::kiss_encode_timestamp(1766311200000 + static_cast<int64_t>(f.time_s * 1000.0), ts);
  }
  EXPECT_EQ(stamped.size(), plain.size() + added);
}

}  // namespace satcon::sim
