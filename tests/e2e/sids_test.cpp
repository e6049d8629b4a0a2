// The real console with --sids: the satellites' frames posted to a telemetry server on
// 127.0.0.1, the forwarding state on the menu line while the server is down, and the options
// refused before anything is opened.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "e2e/fixture.h"
#include "support/sids_server.h"

#ifndef SATCON_VERSION
#error "SATCON_VERSION must be the console's version"
#endif

namespace satcon::e2e {
namespace {

using support::DownPort;
using support::TestServer;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string upper_hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    out += buf;
  }
  return out;
}

// "2026-12-21T10:56:02.800Z" as ms since 1970, or -1 when it is not of that form.
int64_t timestamp_ms(const std::string& s) {
  if (!std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) return -1;
  tm t{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&t)) * 1000 + ms;
}

// The one value of a form field, or "<n times>" when it was not given exactly once.
std::string field(const support::Received& r, const std::string& name) {
  const auto n = r.fields.count(name);
  if (n != 1) return "<" + std::to_string(n) + " times>";
  return r.fields.find(name)->second;
}

class Sids : public ConsoleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(write_file(file("DOVE"), dove_calibration())); }

  // The console forwarding to `url` from a station in Delft; its queue under the test's own state
  // directory.
  void start_forwarding(const std::string& url) {
    start({"D", "--sids", url, "--callsign", "pa3xyz", "--lat", "52.01", "--lon", "4.35"}, state_env());
  }
  std::vector<std::string> state_env() { return {"XDG_STATE_HOME=" + file("state")}; }
};

TEST_F(Sids, PostsASatellitesFrameWithEveryFieldAndNoFrameOfAnotherStation) {
  TestServer server;
  ASSERT_GT(server.port(), 0);
  start_forwarding(server.url());
  const int64_t before = now_ms();
  // Sent in order, one at a time: had the first been queued, it would arrive first.
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "not a satellite")) + kiss(dove_tlm_frame()));
  ASSERT_TRUE(server.wait_requests(1));
  const int64_t after = now_ms();
  wait_text("DOVE-1>TLM-0");
  keys("Q");
  expect_exit(0);

  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  const support::Received& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/telemetry");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.fields.size(), 8u) << r.body;
  EXPECT_EQ(field(r, "noradID"), "20440");
  EXPECT_EQ(field(r, "source"), "PA3XYZ");
  EXPECT_EQ(field(r, "frame"), upper_hex(dove_tlm_frame()));
  EXPECT_EQ(field(r, "locator"), "longLat");
  EXPECT_EQ(field(r, "longitude"), "4.35E");
  EXPECT_EQ(field(r, "latitude"), "52.01N");
  EXPECT_EQ(field(r, "version"), SATCON_VERSION);
  // The time it was received: not recorded with the frame, so the console's clock.
  const int64_t t = timestamp_ms(field(r, "timestamp"));
  EXPECT_GE(t, before) << field(r, "timestamp");
  EXPECT_LE(t, after) << field(r, "timestamp");

  // The queue lives in the state directory it was given, not under HOME's default.
  EXPECT_TRUE(run.dir().exists("state/satcon/sids-queue.sqlite"));
  EXPECT_FALSE(run.dir().exists(".local"));
}

TEST_F(Sids, WhileTheServerIsDownTheMenuLineSaysSoAndTheFrameArrivesOnceItIsUp) {
  DownPort down;
  ASSERT_GT(down.port(), 0);
  std::optional<TestServer> server;
  start_forwarding(down.url());
  EXPECT_EQ(screen().text(25, 79, 2), "  ") << "nothing waiting";
  feed(kiss(dove_tlm_frame()));
  // The state letter and the frame waiting, beside the menu text and the link word left as they are.
  wait_screen({{25, 79, "U1"},
               {25, 10, std::string(kMenuText) + std::string(11, ' ')},
});
  wait_text("SiDS 1 unreachable: a server cannot be reached");

  down.release();
  server.emplace(down.port());
  ASSERT_GT(server->port(), 0);
  // Retried with backoff: sent, and nothing waits any more.
  wait_at(25, 79, "  ");
  EXPECT_EQ(server->received().size(), 1u);
  wait_text("SiDS 0: sending");
  keys("Q");
  expect_exit(0);
  const auto got = server->received();
  ASSERT_EQ(got.size(), 1u) << "sent once";
  EXPECT_EQ(field(got[0], "frame"), upper_hex(dove_tlm_frame()));
}

TEST_F(Sids, OptionsThatCannotWorkEndWithOneLineAndTheTerminalLeftAlone) {
  ASSERT_TRUE(write_file(file("not-a-dir"), ""));
  const std::string url = "http://127.0.0.1:9/telemetry";  // never reached
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool line_opened;  // the line's summary is printed first
    std::string says;
  } cases[] = {
      {"no callsign",
       {"--sids", url, "--lat", "52.01", "--lon", "4.35"},
       state_env(),
       false,
       "satcon: --sids needs --callsign CALL, the station's callsign (e.g. PE1ABC)"},
      {"latitude out of range",
       {"--sids", url, "--callsign", "PA3XYZ", "--lat", "91", "--lon", "4.35"},
       state_env(),
       false,
       "satcon: --lat \"91\" is not a latitude in degrees from -90 to 90 (north positive)"},
      {"no place for the queue",
       {"--sids", url, "--callsign", "PA3XYZ", "--lat", "52.01", "--lon", "4.35"},
       {"XDG_STATE_HOME=" + file("not-a-dir")},
       true,
       "satcon: cannot make the directory " + file("not-a-dir") + " for the SiDS queue: Not a directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRun r;
    ASSERT_TRUE(r.start(k.args, false, k.env));
    const auto status = r.console().wait_exit();
    ASSERT_TRUE(status.has_value()) << r.screen().dump();
    EXPECT_EQ(*status, 1);
    const std::string& out = r.console().output();
    const std::string line = k.says + "\r\n";
    if (k.line_opened) {
      // After the line's summary, which stays in the scrollback.
      const std::size_t first_end = out.find('\n');
      ASSERT_NE(first_end, std::string::npos) << out;
      EXPECT_EQ(out.substr(first_end + 1), line);
    } else {
      EXPECT_EQ(out, line) << "refused before anything was opened";
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape sequence reached the terminal";
    EXPECT_FALSE(r.screen().alt_screen_entered());
    EXPECT_TRUE(r.console().terminal_restored());
  }
}

}  // namespace
}  // namespace satcon::e2e
