// What the real console does when things around it fail: a capture it cannot write, replay
// sources that are not files, signals in the middle of work, option values that are empty.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

class Robustness : public ConsoleTest {};

TEST_F(Robustness, ACaptureThatCannotBeWrittenIsReportedAndTurnedOff) {
  // Either file on a full disk: the frame still shows, the capture goes off with its reason.
  for (const bool raw_full : {true, false}) {
    SCOPED_TRACE(raw_full ? "raw capture full" : "text capture full");
    ConsoleRun r;
    ASSERT_TRUE(r.start({"D"}));
    Process& con = r.console();
    auto keys = [&](std::string_view k) { ASSERT_TRUE(con.send(k)); };
    keys("D");
    ASSERT_TRUE(con.wait_for_text("Input raw data dump file: "));
    keys(std::string(raw_full ? "/dev/full" : r.dir().file("raw")) + "\r");
    ASSERT_TRUE(con.wait_for_text("Input ascii dump file: "));
    keys(std::string(raw_full ? r.dir().file("txt") : "/dev/full") + "\r");
    ASSERT_TRUE(con.wait_for_text_at(25, 75, "DUMP")) << r.screen().dump();
    ASSERT_TRUE(r.feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "into the void"))));
    ASSERT_TRUE(con.wait_until([&] {
      return r.screen().contains("Error writing capture file: No space left on device") &&
             r.screen().text(25, 75, 4) == "    " && r.screen().contains("into the void");
    })) << r.screen().dump();
    // The console goes on; a new capture can be started.
    ASSERT_TRUE(r.feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "after the failure"))));
    ASSERT_TRUE(con.wait_for_text("after the failure"));
    keys("Q");
    EXPECT_EQ(con.wait_exit(), 0);
  }
}

TEST_F(Robustness, SigpipeDoesNotEndTheConsole) {
  start({"D"});
  ASSERT_TRUE(con().signal(SIGPIPE));
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "still here")));
  wait_text("still here");
  keys("Q");
  expect_exit(0);
}

TEST_F(Robustness, ReplayRefusesWhatIsNotAFileWithoutHanging) {
  const std::string fifo = file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir(file("dir").c_str(), 0700);
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {fifo, "It is a FIFO, not a file. Strike a key"},      // no writer: open() would block
      {file("dir"), "It is a directory, not a file. Strike a key"},
      {"/dev/zero", "It is a character device, not a file. Strike a key"},  // would read forever
      {file("missing"), "File Not found. Strike a key"},
  };
  start({"D"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    keys("F");
    wait_text("Input raw data file to read: ");
    keys(c.path + "\r");
    wait_text(c.says);
    keys(" ");
    wait_at(25, 10, kMenuText);
  }
  keys("Q");
  expect_exit(0);
}

TEST_F(Robustness, EndingSignalsEndEvenALongReplay) {
  // A huge file without one frame in it (sparse, so it costs no disk): the replay would take
  // minutes to reach its end.
  const std::string big = file("zeros.kiss");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{512} << 30), 0);
  ::close(fd);
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ConsoleRun r;
    ASSERT_TRUE(r.start({"D"}));
    ASSERT_TRUE(r.console().send("F"));
    ASSERT_TRUE(r.console().wait_for_text("Input raw data file to read: "));
    ASSERT_TRUE(r.console().send(big + "\r"));
    ASSERT_TRUE(r.console().wait_for_text("Q=Quit,space to continue")) << r.screen().dump();
    ASSERT_TRUE(r.console().signal(sig));
    const auto status = r.console().wait_exit();
    ASSERT_TRUE(status.has_value()) << "still replaying\n" << r.screen().dump();
    EXPECT_EQ(*status, 128 + sig);
    EXPECT_TRUE(r.console().terminal_restored());
    EXPECT_FALSE(r.screen().alt_screen());
  }
}

TEST(Options, AnEmptyValueIsAnErrorNamingTheOption) {
  for (const char* option : {"--device", "--kiss-tcp", "--cal-dir"}) {
    SCOPED_TRACE(option);
    Process p({satcon_binary(), option, ""});
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.output().find(std::string("satcon: ") + option + " needs a value, not an empty one"), std::string::npos)
        << p.output();
    EXPECT_EQ(p.output().find("COM1"), std::string::npos) << "no line was opened";
  }
}

}  // namespace
}  // namespace satcon::e2e
