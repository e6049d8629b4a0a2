// satcon-decode with the console and on live lines: the console records a simulated pass with D
// and satcon-decode of its raw capture gives its text capture, time lines aside; a KISS TCP port
// that goes away and comes back, and a TNC's pseudo-terminal, until the ending signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "decode_support.h"
#include "e2e/harness.h"
#include "interop/peer.h"
#include "support/process.h"
#include "sim.h"

namespace satcon {
namespace {

using e2e::ConsoleRun;

TEST(DecodeEndToEnd, TheRawCaptureDecodesToTheTextCapture) {
  ConsoleRun r;
  for (const char* sat : sim::kSatelliteNames) {
    ASSERT_TRUE(r.dir().write(sat, test::read_file(test::source_path(std::string("examples/") + sat))));
  }
  ASSERT_TRUE(r.start({"D"}));
  ASSERT_TRUE(e2e::start_capture(r.console(), r.dir().file("pass.kiss"), r.dir().file("pass.txt")));

  // A pass of all four satellites, with frames of every kind, as the simulated TNC sends it.
  sim::PassGenerator gen(1989);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 400; ++i) sim::kiss_encode(sim::build_frame(gen.next().frame), bytes);
  const std::string stream(bytes.begin(), bytes.end());
  const std::string expect = test::mask_times(test::decode_bytes(stream, OutputFormat::text, r.dir().path()));
  ASSERT_TRUE(r.feed(stream));
  // The console flushes its captures after every frame: wait until all of them are in.
  ASSERT_TRUE(r.console().wait_until([&] { return test::mask_times(r.dir().read("pass.txt")) == expect; }))
      << "the text capture holds " << r.dir().read("pass.txt").size() << " bytes of " << expect.size();
  ASSERT_TRUE(r.console().send("Q"));
  EXPECT_EQ(r.console().wait_exit(), 0);

  const std::string text_capture = r.dir().read("pass.txt");
  support::ChildOptions o;
  o.discard_stderr = true;
  support::Child decode({SATCON_DECODE_BINARY, "--cal-dir", r.dir().path(), r.dir().file("pass.kiss")}, o);
  ASSERT_TRUE(decode.started());
  decode.close_input();
  EXPECT_EQ(decode.wait_exit(), 0);
  const std::string out = decode.output();
  EXPECT_EQ(test::mask_times(out), test::mask_times(text_capture));
  // The masks hid only the time lines: one for each UI frame.
  EXPECT_NE(test::mask_times(out), out);
  EXPECT_EQ(out.size(), text_capture.size());
}

// A pass of `count` frames of the simulator, as KISS bytes.
std::string pass_bytes(uint32_t seed, int count) {
  sim::PassGenerator gen(seed);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) sim::kiss_encode(sim::build_frame(gen.next().frame), bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(DecodeLive, AKissTcpPortThatGoesAwayAndComesBack) {
  interop::KissServer server;
  ASSERT_TRUE(server.listening());
  const int port = server.port();
  support::ChildOptions o;
  o.reader_thread = true;
  o.discard_stderr = true;
  support::Child decode({SATCON_DECODE_BINARY, "--format", "json", "--cal-dir", test::source_path("examples"),
                         "--kiss-tcp", "127.0.0.1:" + std::to_string(port)},
                        o);
  ASSERT_TRUE(decode.started());
  ASSERT_TRUE(server.accept_client());
  const std::string first = pass_bytes(11, 150), second = pass_bytes(12, 150);
  ASSERT_TRUE(server.send(first));
  // Each frame is written as it comes, not held for a buffer to fill.
  ASSERT_TRUE(decode.wait_output_until([](const std::string& out) { return lines(out) == 150; }))
      << lines(decode.output());
  server.shut_down();

  // The TNC comes back on the same port: satcon-decode connects again by itself.
  interop::KissServer again(port);
  ASSERT_TRUE(again.listening());
  ASSERT_TRUE(again.accept_client());
  ASSERT_TRUE(again.send(second));
  ASSERT_TRUE(decode.wait_output_until([](const std::string& out) { return lines(out) == 300; }))
      << lines(decode.output());
  ASSERT_TRUE(decode.signal(SIGTERM));
  EXPECT_EQ(decode.wait_exit(), 0);
  const std::string want = test::decode_bytes(first, OutputFormat::json, test::source_path("examples")) +
                           test::decode_bytes(second, OutputFormat::json, test::source_path("examples"));
  EXPECT_EQ(test::mask_times(decode.output()), test::mask_times(want));
}

TEST(DecodeLive, ATncPseudoTerminalUntilSigint) {
  e2e::TncPty tnc;
  support::ChildOptions o;
  o.reader_thread = true;
  o.discard_stderr = true;
  support::Child decode({SATCON_DECODE_BINARY, "--cal-dir", test::source_path("examples"), "--device", tnc.path(),
                         "--settings", "COM1:9600,N,8,1"},
                        o);
  ASSERT_TRUE(decode.started());
  const std::string bytes = pass_bytes(13, 120);
  const std::string want = test::decode_bytes(bytes, OutputFormat::text, test::source_path("examples"));
  ASSERT_TRUE(tnc.write(bytes));
  ASSERT_TRUE(decode.wait_output_until([&](const std::string& out) { return out.size() >= want.size(); }))
      << decode.output().size() << " of " << want.size();
  ASSERT_TRUE(decode.signal(SIGINT));
  EXPECT_EQ(decode.wait_exit(), 0);
  EXPECT_EQ(test::mask_times(decode.output()), test::mask_times(want));
}

}  // namespace
}  // namespace satcon
