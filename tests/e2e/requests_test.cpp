// Asking the satellite, end to end: the console with --transmit --auto-fill on the simulator
// playing the satellite's side, over a pty and over KISS TCP, against listening alone.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

// The large file of PACSAT's store (24 kB, more than a pass of round-robin carries).
constexpr const char* kWantedFile = "/PACSAT/1004.dl";
constexpr std::chrono::milliseconds kPatience{120000};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Outcome {
  double line_seconds = -1;  // the simulator's clock when the file was complete
  int requests = 0;          // frames the station sent
  int requests_after_drop = -1;  // of them, after the simulator hung up (-1: it did not)
  bool sent_shown = false;   // the monitor said a frame was sent
  std::string tx_log;
  std::string uplink;        // the simulator's uplink log
  std::string screen;
};

enum class Line { pty, tcp };

// The simulator on `line`, the console on it, until the wanted file is complete.
Outcome run(Line line, bool ask, const std::vector<std::string>& sim_extra = {}) {
  Outcome r;
  TempDir dir;
  const std::string log = dir.path() + "/uplink.log";
  std::vector<std::string> sim_args = {sim_binary(), line == Line::pty ? "--pty" : "--kiss-tcp-server",
                                       "--broadcasts", "--sats", "PACSAT", "--loss", "30", "--seed", "7",
                                       "--baud", "115200", "--uplink-log", log};
  if (line == Line::tcp) sim_args.insert(sim_args.begin() + 2, "0");
  sim_args.insert(sim_args.end(), sim_extra.begin(), sim_extra.end());
  Process sim(sim_args);
  EXPECT_TRUE(sim.wait_for_output("\n")) << sim.output();
  std::string first = sim.output().substr(0, sim.output().find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();

  std::vector<std::string> args = {satcon_binary(), "--cal-dir", std::string(source_dir()) + "/examples",
                                   "--pacsat-dir", dir.path() + "/dl", "D"};
  if (line == Line::pty) {
    args.insert(args.end(), {"--device", first});
  } else {
    args.insert(args.end(), {"--kiss-tcp", "127.0.0.1:" + first});
  }
  if (ask)
    args.insert(args.end(), {"--transmit", "--callsign", "G0ABC-3", "--auto-fill", "--request-interval", "1",
                             "--tx-log", dir.path() + "/tx.log"});
  ::mkdir((dir.path() + "/dl").c_str(), 0755);
  Process console(args, SpawnOptions{25, 80, dir.path(), {}});
  const bool done = console.wait_until([&] { return exists(dir.path() + "/dl" + kWantedFile); }, kPatience);
  r.screen = console.screen().dump();
  r.sent_shown = console.output().find("Sent by this station:") != std::string::npos;
  EXPECT_TRUE(done) << r.screen;
  console.send("q");
  console.wait_exit();
  sim.signal(SIGTERM);
  sim.wait_exit();
  r.uplink = read_file(log).value_or("");
  r.tx_log = read_file(dir.path() + "/tx.log").value_or("");
  std::istringstream in(r.uplink);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("end ", 0) == 0) {
      r.line_seconds = std::stod(l.substr(4));
    } else if (l.rfind("drop ", 0) == 0) {
      r.requests_after_drop = 0;
    } else if (!l.empty()) {
      ++r.requests;
      if (r.requests_after_drop >= 0) ++r.requests_after_drop;
    }
  }
  return r;
}

TEST(Requests, AskingCompletesAFileInAtMostHalfTheTimeOfListening) {
  // Listening alone: the same stream whatever the line, and nothing sent without --transmit.
  const Outcome listened = run(Line::tcp, false);
  EXPECT_EQ(listened.requests, 0) << "sent without --transmit:\n" << listened.uplink;
  EXPECT_FALSE(listened.sent_shown);
  ASSERT_GT(listened.line_seconds, 0);
  for (const Line line : {Line::tcp, Line::pty}) {
    SCOPED_TRACE(line == Line::tcp ? "KISS TCP" : "pty");
    // Over TCP the simulator also hangs up once, early, while a request is pending: nothing is
    // lost, and the station asks again on the new connection.
    const Outcome asked = run(line, true, line == Line::tcp ? std::vector<std::string>{"--drop-at", "150"}
                                                            : std::vector<std::string>{});
    EXPECT_GT(asked.requests, 0) << asked.screen;
    EXPECT_TRUE(asked.sent_shown) << asked.screen;
    EXPECT_NE(asked.tx_log.find("UTC sent:"), std::string::npos) << asked.tx_log;
    if (line == Line::tcp) {
      EXPECT_GT(asked.requests_after_drop, 0) << asked.uplink;
    }
    std::printf("[ figures  ] %s: listening %.1f s, asking %.1f s of the simulator's line time, %d requests\n",
                line == Line::tcp ? "KISS TCP" : "pty", listened.line_seconds, asked.line_seconds, asked.requests);
    ASSERT_GT(asked.line_seconds, 0);
    EXPECT_LE(asked.line_seconds, listened.line_seconds / 2);
  }
}

TEST(Requests, TheBroadcastViewAsksWithRAndAAndShowsTheAnswer) {
  TempDir dir;
  const std::string log = dir.path() + "/uplink.log";
  Process sim({sim_binary(), "--kiss-tcp-server", "0", "--broadcasts", "--sats", "PACSAT", "--seed", "3", "--baud",
               "38400", "--uplink-log", log});
  ASSERT_TRUE(sim.wait_for_output("\n")) << sim.output();
  std::string port = sim.output().substr(0, sim.output().find('\n'));
  while (!port.empty() && (port.back() == '\r' || port.back() == ' ')) port.pop_back();
  Process console({satcon_binary(), "--kiss-tcp", "127.0.0.1:" + port, "--cal-dir",
                   std::string(source_dir()) + "/examples", "--pacsat-dir", dir.path() + "/dl", "--transmit",
                   "--callsign", "G0ABC", "--request-interval", "1", "D"},
                  SpawnOptions{25, 80, dir.path(), {}});
  Screen& screen = console.screen();
  ASSERT_TRUE(console.wait_for_text_at(25, 10, kMenuText)) << screen.dump();
  ASSERT_TRUE(console.send("b"));
  ASSERT_TRUE(console.wait_for_text_at(25, 1, "Up/Down PgUp/PgDn move, Enter text, R ask for file")) << screen.dump();
  ASSERT_TRUE(console.wait_for_text_at(3, 2, "PACSAT")) << screen.dump();

  ASSERT_TRUE(console.send("a"));
  ASSERT_TRUE(console.wait_for_text_at(24, 1, "Asked PACSAT for directory entries: ")) << screen.dump();
  ASSERT_TRUE(console.send("r"));
  // First what R asked for, then the request sent.
  ASSERT_TRUE(console.wait_for_text_at(24, 1, "Asked PACSAT for file ")) << screen.dump();
  // The satellite's answer follows: OK, then the queue.
  ASSERT_TRUE(console.wait_until([&] {
    const std::string r = screen.row(24);
    return r.find("Asked PACSAT for file") == 0 &&
           (r.find("OK") != std::string::npos || r.find("on the queue") != std::string::npos ||
            r.find("served") != std::string::npos);
  })) << screen.dump();
  ASSERT_TRUE(console.send(" "));
  ASSERT_TRUE(console.wait_for_text_at(25, 10, kMenuText)) << screen.dump();
  ASSERT_TRUE(console.send("q"));
  EXPECT_EQ(console.wait_exit(), 0);
  sim.signal(SIGTERM);
  sim.wait_exit();
  // One directory fill request, then a file request, both from G0ABC.
  const std::string up = read_file(log).value_or("");
  EXPECT_NE(up.find(" 03 BD 10 F4 00"), std::string::npos) << up;
  EXPECT_NE(up.find(" 03 BB 1"), std::string::npos) << up;
}

}  // namespace
}  // namespace satcon::e2e
