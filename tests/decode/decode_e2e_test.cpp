// The console records a simulated pass with D; satcon-decode of its raw capture gives its text
// capture, time lines aside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_support.h"
#include "e2e/harness.h"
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

}  // namespace
}  // namespace satcon
