// The real console on a KISS TCP line served by a server in the test: frames arrive and show,
// the link state shows on the menu line while the server is gone, the console reconnects on its
// own when it comes back, and the raw capture holds exactly the bytes taken.
#include <gtest/gtest.h>

#include <string>

#include <SQLiteCpp/Database.h>

#include "e2e/archive_lock.h"
#include "e2e/fixture.h"
#include "interop/peer.h"

namespace {

using namespace satcon;
using e2e::Process;
using e2e::TempDir;
using interop::KissServer;

// Backoff reaches 10 s; a reconnect may take that long before the server sees it.
constexpr std::chrono::milliseconds kReconnect{30000};

// Where the link state shows on the menu line.
constexpr int kLinkRow = 25, kLinkCol = 69;

std::string frame(std::string_view src, std::string_view info) {
  return e2e::kiss(e2e::ui_frame(src, 1, "CQ", 0, info));
}

std::unique_ptr<Process> start_console(const TempDir& dir, int port) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  return e2e::start_satcon(dir.path(), {"--kiss-tcp", endpoint, "--cal-dir", dir.path(), "D"});
}

bool link_shows(Process& console, std::string_view word) {
  return console.wait_for_text_at(kLinkRow, kLinkCol, word, kReconnect);
}

TEST(KissTcp, ReconnectsWhenTheServerComesBackLosingOnlyTheFrameCutByTheDrop) {
  TempDir dir;
  auto server = std::make_unique<KissServer>();
  ASSERT_TRUE(server->listening());
  const int port = server->port();
  auto console = start_console(dir, port);
  auto& s = console->screen();
  ASSERT_TRUE(server->accept_client()) << s.dump();
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << s.dump();
  ASSERT_TRUE(link_shows(*console, "    ")) << s.dump();
  ASSERT_TRUE(e2e::start_capture(*console, "raw.cap", "text.cap")) << s.dump();

  // A frame, then one cut off by the drop. Long enough (14 bytes and more) that, were it not
  // dropped with the link, the next frame's opening FEND would close it into a frame of its own
  // and the next frame would be hunted over.
  const std::string first = frame("N1AAA", "first frame");
  std::string cut = frame("N1BBB", "cut by the drop");
  cut.pop_back();
  ASSERT_TRUE(server->send(first));
  ASSERT_TRUE(console->wait_for_text("first frame")) << s.dump();
  ASSERT_TRUE(server->send(cut));
  server->shut_down();
  ASSERT_TRUE(link_shows(*console, "DOWN")) << s.dump();

  server = std::make_unique<KissServer>(port);
  ASSERT_TRUE(server->listening()) << "port " << port << " could not be bound again";
  ASSERT_TRUE(server->accept_client(kReconnect)) << s.dump();
  ASSERT_TRUE(link_shows(*console, "    ")) << s.dump();

  const std::string second = frame("N1CCC", "second frame"), third = frame("N1DDD", "third frame");
  ASSERT_TRUE(server->send(second + third));
  ASSERT_TRUE(console->wait_for_text("third frame")) << s.dump();
  auto first_row = s.find_row("first frame"), second_row = s.find_row("second frame");
  ASSERT_TRUE(first_row && second_row) << s.dump();
  EXPECT_LT(*first_row, *second_row);
  EXPECT_LT(*second_row, *s.find_row("third frame"));
  EXPECT_FALSE(s.contains("cut by the drop")) << s.dump();
  EXPECT_FALSE(s.contains("N1BBB")) << s.dump();

  // Capture off closes the files; every byte the console took is in the raw one, the cut
  // frame's too, in the order sent.
  ASSERT_TRUE(console->send("D"));
  ASSERT_TRUE(console->wait_for_text_at(25, 75, "    ")) << s.dump();
  EXPECT_EQ(e2e::read_file(dir.file("raw.cap")), first + cut + second + third);
  auto text = e2e::read_file(dir.file("text.cap"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("N1BBB"), std::string::npos) << *text;
  EXPECT_LT(text->find("first frame"), text->find("second frame")) << *text;
  EXPECT_LT(text->find("second frame"), text->find("third frame")) << *text;

  ASSERT_TRUE(console->send("Q"));
  EXPECT_EQ(console->wait_exit(), 0);
}

TEST(KissTcp, ShowsDownUntilTheServerFirstAnswers) {
  TempDir dir;
  const int port = interop::free_tcp_port();
  ASSERT_NE(port, 0);
  auto console = start_console(dir, port);
  auto& s = console->screen();
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << s.dump();
  ASSERT_TRUE(link_shows(*console, "DOWN")) << s.dump();

  KissServer server(port);
  ASSERT_TRUE(server.listening()) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(server.accept_client(kReconnect)) << s.dump();
  ASSERT_TRUE(link_shows(*console, "    ")) << s.dump();
  ASSERT_TRUE(server.send(frame("N1EEE", "after the wait")));
  EXPECT_TRUE(console->wait_for_text("N1EEE-1>CQ-0 ")) << s.dump();
  EXPECT_TRUE(console->wait_for_text("after the wait")) << s.dump();

  ASSERT_TRUE(console->send("Q"));
  EXPECT_EQ(console->wait_exit(), 0);
}

// The archive's queue full on a TCP line: the console stops reading it (A~ on the menu line), the
// server's bytes wait in TCP, and once the archive can be written every frame gets there.
TEST(KissTcp, HoldsTheLineWhileTheArchiveHasNoRoomAndLosesNothing) {
  TempDir dir;
  ASSERT_TRUE(e2e::write_file(dir.file("DOVE"), e2e::dove_calibration()));
  e2e::ArchiveLock lock(dir.file("a.sqlite"));
  KissServer server;
  ASSERT_TRUE(server.listening());
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  auto console = e2e::start_satcon(dir.path(),
                                   {"--kiss-tcp", endpoint, "--cal-dir", dir.path(), "--archive", "a.sqlite",
                                    "--archive-queue", "100", "D"});
  auto& s = console->screen();
  ASSERT_TRUE(server.accept_client()) << s.dump();
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << s.dump();

  // 300 frames of 7 values, far more than the queue holds, and then one to say they are through.
  constexpr int kFrames = 300;
  std::string burst;
  for (int i = 0; i < kFrames; ++i) burst += e2e::kiss(e2e::dove_tlm_frame());
  ASSERT_TRUE(server.send(burst + frame("N1END", "end of the burst")));
  ASSERT_TRUE(console->wait_for_text_at(25, 73, "A~")) << s.dump();
  // Held, not dropped: the last frame waits in TCP while the archive is locked.
  EXPECT_FALSE(s.contains("end of the burst")) << s.dump();

  lock.release();
  ASSERT_TRUE(console->wait_for_text("end of the burst")) << s.dump();
  ASSERT_TRUE(console->wait_for_text_at(25, 73, "  ")) << s.dump();
  ASSERT_TRUE(console->send("Q"));
  EXPECT_EQ(console->wait_exit(), 0);
  EXPECT_EQ(console->output().find("values lost"), std::string::npos) << console->output();

  SQLite::Database db(dir.file("a.sqlite"), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM frames").getInt(), kFrames);
  EXPECT_EQ(db.execAndGet("SELECT sum(count) FROM samples").getInt(), 7 * kFrames);
}

// A bad endpoint ends the program at start with one line naming it, and a failure status,
// before the screen is taken.
TEST(KissTcp, BadEndpointEndsTheProgramNamingIt) {
  struct Case {
    const char* arg;
    const char* named;
  };
  const Case cases[] = {
      {"127.0.0.1:80a1", "80a1"},    // port not a number
      {"127.0.0.1:70000", "70000"},  // port out of range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Process console({e2e::satcon_binary(), "--kiss-tcp", c.arg});
    EXPECT_EQ(console.wait_exit(), 1);
    // The settings summary line may come first; the message is the one line after it.
    std::string out = console.output();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    const std::size_t named = out.find(c.named);
    ASSERT_NE(named, std::string::npos) << out;
    EXPECT_EQ(out.find('\n', named), std::string::npos) << out;
    EXPECT_FALSE(console.screen().alt_screen_entered());
  }
}

}  // namespace
