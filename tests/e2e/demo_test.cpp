// The demo as a new user runs it: the simulated TNC on a pty of its own, the console on it with
// the example calibration files and idle release, then Q, then the simulator stopped.
#include <signal.h>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

TEST(Demo, ConsoleOnTheSimulatorShowsFramesAndQuitsCleanly) {
  Process sim({sim_binary(), "--pty", "--baud", "4800"});
  // Its first line is the path of the pty it serves.
  ASSERT_TRUE(sim.wait_for_output("\n")) << sim.output();
  std::string path = sim.output().substr(0, sim.output().find('\n'));
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << sim.output();

  Process console({satcon_binary(), "--device", path, "--cal-dir", std::string(source_dir()) + "/examples", "D"});
  Screen& screen = console.screen();
  ASSERT_TRUE(console.wait_for_text_at(25, 10, kMenuText)) << screen.dump();

  // Frames arrive, and the satellite of the pass is recognised with its example calibration file.
  auto satellite_shown = [&] {
    const std::string name = screen.text(25, 1, 7);
    for (const char* sat : {"PACSAT ", "DOVE   ", "WEBER  ", "LUSAT  "})
      if (name == sat) return true;
    return false;
  };
  EXPECT_TRUE(console.wait_until([&] { return satellite_shown() && screen.contains(">"); })) << screen.dump();

  ASSERT_TRUE(console.send("q"));
  EXPECT_EQ(console.wait_exit(), 0) << screen.dump();
  EXPECT_TRUE(console.terminal_restored());
  EXPECT_FALSE(screen.alt_screen());

  ASSERT_TRUE(sim.signal(SIGTERM));
  EXPECT_TRUE(sim.wait_exit().has_value()) << "the simulator did not stop";
}

}  // namespace
}  // namespace satcon::e2e
