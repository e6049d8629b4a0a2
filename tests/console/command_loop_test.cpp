// The command loop and frame monitor driven in-process: scripted keys and bytes, model cells.
#include <gtest/gtest.h>

#include <csignal>

#include "fakes.h"
#include "temp_dir.h"

namespace satcon::test {
namespace {

constexpr std::string_view kCommands = "D = Toggle Dump, T = Tlm Decode, F = Decode File, Q = Quit";

std::string menu_row(std::string_view name, bool link_down, bool dump) {
  std::string row(80, ' ');
  row.replace(0, name.size(), name);
  row.replace(9, kCommands.size(), kCommands);
  if (link_down) row.replace(68, 4, "DOWN");
  if (dump) row.replace(74, 4, "DUMP");
  return row;
}

std::string padded(std::string_view s) {
  std::string row(s);
  row.resize(80, ' ');
  return row;
}

TEST(MenuLine, ShowsCommandsSatelliteNameAndLinkState) {
  ConsoleRig r;
  r.cal.files[kDove] = plain_calibration();
  r.io.link = false;
  r.io.then([&] {
        EXPECT_EQ(r.screen.row_text(25), menu_row("", true, false));
        r.io.link = true;
      })
      .bytes(kiss(ui("DOVE", 1, "TLM", "abc")))
      .then([&] {
        // The link word went, the name came on the next pass, and the frame stayed in rows 1-24.
        EXPECT_EQ(r.screen.row_text(25), menu_row("DOVE", false, false));
        EXPECT_EQ(r.screen.row_text(22), padded("DOVE-1>TLM-0 Thu Jan 01 00:00:00 1970"));
        EXPECT_EQ(r.screen.row_text(23), padded("abc"));
        r.io.link = false;
      })
      .bytes(kiss(ui("N1XYZ", 0, "CQ", "x")))
      .then([&] { EXPECT_EQ(r.screen.row_text(25), menu_row("DOVE", true, false)); });
  r.run();
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(Monitor, FramesScrollUpFromRow24AndTextWithoutLineEndIsOverwritten) {
  ConsoleRig r;
  r.io.bytes(kiss(ui("N1XYZ", 0, "CQ", "abc")))
      .bytes(kiss(ax25("N0CALL", 0, "W1AW", 0, 0x87)))  // FRMR: no line end
      .bytes(kiss(ax25("LONGCL", 2, "N0CALL", 0, 0x41)));
  r.run();
  EXPECT_EQ(r.screen.row_text(20), padded(""));
  EXPECT_EQ(r.screen.row_text(21), padded("N1XYZ-0>CQ-0 Thu Jan 01 00:00:00 1970"));
  EXPECT_EQ(r.screen.row_text(22), padded("abc"));
  EXPECT_EQ(r.screen.row_text(23), padded("LONGCL-2>N0CALL-0 RR NR=2 P/F=0"));
  EXPECT_EQ(r.screen.row_text(24), padded(""));
  EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false));
}

TEST(Monitor, FrameMissingItsDeadlineIsDroppedAndNextFrameShows) {
  ConsoleRig r;
  const Bytes whole = kiss(ui("N1XYZ", 0, "CQ", "abc"));
  // Half a frame, then nothing for longer than the deadline: the half is lost.
  r.io.bytes(Bytes(whole.begin(), whole.begin() + 10)).then([] {}).bytes(kiss(ui("K2ABC", 0, "CQ", "def")));
  r.run();
  EXPECT_EQ(r.screen.row_text(22).substr(0, 12), "K2ABC-0>CQ-0");
  EXPECT_EQ(r.screen.row_text(21), padded(""));
}

TEST(Capture, TogglesFilesWithExactFrameTextsAndRawBytesTaken) {
  ConsoleRig r;
  TempDir dir;
  const std::string raw = dir.file("raw"), txt = dir.file("txt");
  const Bytes f1 = kiss(ui("N1XYZ", 0, "CQ", "one\r"));
  const Bytes f2 = kiss(ui("N1XYZ", 0, "CQ", "two"));
  const Bytes noise = {'x', 'y'};  // taken while hunting for the next frame
  const Bytes f3 = kiss(ax25("N0CALL", 0, "W1AW", 0, 0x87));
  const std::string t1 = "N1XYZ-0>CQ-0 Thu Jan 01 00:00:00 1970\none\n";
  const std::string t3 = "N0CALL-0>W1AW-0  FRMR";

  r.io.key('D')
      .then([&] { EXPECT_EQ(r.screen.row_text(1), padded("Input raw data dump file: ")); })
      .line(raw)
      .then([&] { EXPECT_EQ(r.screen.row_text(2), padded("Input ascii dump file: ")); })
      .line(txt)
      .then([&] {
        EXPECT_EQ(r.screen.row_text(25), menu_row("", false, true));
        EXPECT_EQ(r.screen.cell(25, 75).color, 14);
        EXPECT_EQ(r.screen.cell(25, 74).color, 7);
        EXPECT_EQ(r.screen.color(), 7);
      })
      .bytes(f1)
      .then([&] {
        // On disk already, while the files are still open.
        EXPECT_EQ(dir.read("raw"), as_string(f1));
        EXPECT_EQ(dir.read("txt"), t1);
      })
      .key('d')
      .then([&] {
        EXPECT_FALSE(r.state.captures.capture_on);
        EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false));
        EXPECT_EQ(r.screen.row_text(23), padded("one"));  // monitor area kept
      })
      .bytes(f2)
      .key('D')
      .line(raw)
      .line(txt)
      .bytes(concat({noise, f3}));
  r.run();
  EXPECT_TRUE(r.state.captures.capture_on);
  r.state.captures.close();
  EXPECT_EQ(dir.read("raw"), as_string(concat({f1, noise, f3})));
  EXPECT_EQ(dir.read("txt"), t1 + t3);
}

TEST(Capture, FileThatCannotBeOpenedKeepsCaptureOffAndShowsTheError) {
  struct Case {
    const char* raw;
    const char* txt;
  } cases[] = {
      {"no/such/raw", "txt"},  // the raw file fails: the text file is not tried
      {"raw", "no/such/txt"},  // the text file fails: the raw file is closed again
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.raw);
    ConsoleRig r;
    TempDir dir;
    r.io.key('D').line(dir.file(k.raw)).line(dir.file(k.txt));
    r.run();
    EXPECT_FALSE(r.state.captures.capture_on);
    EXPECT_EQ(r.state.captures.raw_capture, nullptr);
    EXPECT_EQ(r.state.captures.text_capture, nullptr);
    EXPECT_FALSE(dir.exists("txt"));
    EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false));
    EXPECT_EQ(r.screen.row_text(23), padded("Error opening files: No such file or directory"));
  }
}

TEST(CommandLoop, KeysAreUpperCasedAndTwoCodeKeysDispatchTheirSecondCode) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<int> keys;
    ExitReason reason;
    std::function<void(ConsoleRig&)> check;
  } cases[] = {
      {"q", {'q'}, ExitReason::quit, [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(25), padded("")); }},
      {"PgDn", {0, scan::kPgDn}, ExitReason::quit, {}},
      {"F10", {0, scan::kF10}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(1).substr(0, 25), "Input raw data dump file:"); }},
      {"u", {'u'}, ExitReason::signal,
       [](ConsoleRig& r) {
         EXPECT_EQ(r.display.calls, "suspend shell resume ");
         EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false));
       }},
      {"t", {'t'}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.text_at(25, 67, 8), "Key=Quit"); }},
      {"other keys", {'x', 0, scan::kUp, 0x1B}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false)); }},
      // The keys added beyond D, F, Q, T and U act only when typed: Home's 47h is no G, F8's
      // 42h no B, Alt-G's 22h and lower-case codes neither.
      {"Home, F8", {0, scan::kHome, 0, 0x42, 0, 0x62}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(25), menu_row("", false, false)); }},
      {"g typed", {'g'}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(1).substr(0, 22), "No satellite heard yet"); }},
      {"b typed", {'b'}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(1).substr(0, 34), "PACSAT broadcasts are not collecte"); }},
      // A typed letter right after a two-code key is typed again.
      {"Home then G", {0, scan::kHome, 'G'}, ExitReason::signal,
       [](ConsoleRig& r) { EXPECT_EQ(r.screen.row_text(1).substr(0, 22), "No satellite heard yet"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRig r;
    for (int key : k.keys) r.io.key(key);
    const LoopExit e = r.run();
    EXPECT_EQ(e.reason, k.reason);
    if (k.check) k.check(r);
  }
}

TEST(CommandLoop, ExitSignalEndsTheLoopBeforeFurtherKeys) {
  ConsoleRig r;
  r.io.then([&] { r.io.signal = SIGTERM; }).pause().key('Q');
  const LoopExit e = r.run();
  EXPECT_EQ(e.reason, ExitReason::signal);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_EQ(r.io.keys_left(), 1u);
}

TEST(CommandLoop, IdleReleaseBlocksInsteadOfPolling) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle);
    ConsoleRig r;
    r.state.idle_release = idle;
    r.io.bytes(kiss(ui("N1XYZ", 0, "CQ", "abc")));
    r.run();
    EXPECT_EQ(r.io.idle_waits > 0, idle);
    EXPECT_EQ(r.screen.row_text(23), padded("abc"));
  }
}

TEST(MissingCalibration, EndsFromMonitorViewAndReplay) {
  TempDir dir;
  dir.write("cap", as_string(kiss(tlm("DOVE", {2, 100}))));
  struct Case {
    const char* name;
    std::function<void(ScriptedIo&)> script;
  } cases[] = {
      {"monitor", [](ScriptedIo& io) { io.bytes(kiss(ui("DOVE", 1, "TLM", "abc"))); }},
      {"view", [](ScriptedIo& io) { io.key('T').bytes(kiss(tlm("DOVE", {2, 100}))); }},
      {"replay", [&](ScriptedIo& io) { io.key('F').line(dir.file("cap")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRig r;
    k.script(r.io);
    r.io.key('Q');
    EXPECT_EQ(r.run().reason, ExitReason::missing_calibration);
  }
}

TEST(MissingCalibration, FinishClosesCapturesAndPortBeforeTheMessage) {
  ConsoleRig r;
  TempDir dir;
  const Bytes frame = kiss(ui("DOVE", 1, "TLM", "abc"));
  r.io.key('D').line(dir.file("raw")).line(dir.file("txt")).bytes(frame);
  const LoopExit e = r.run();
  ASSERT_EQ(e.reason, ExitReason::missing_calibration);

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  bool put_away = false;
  const int status = finish_run(
      r.state.captures, e,
      [&] {
        EXPECT_EQ(r.state.captures.raw_capture, nullptr);
        EXPECT_EQ(std::ftell(out), 0);  // nothing printed while the screen is still up
        put_away = true;
      },
      out, out);
  EXPECT_TRUE(put_away);
  EXPECT_EQ(status, 1);
  char buf[160] = {};
  std::rewind(out);
  // The source's reason follows the message.
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, out)),
            "OOPS, you forgot to leave those files around!\nsatcon: cannot use calibration file DOVE: no such file\n");
  std::fclose(out);
  // Every byte taken is in the raw capture, though the frame never reached the text capture.
  EXPECT_EQ(dir.read("raw"), as_string(frame));
  EXPECT_EQ(dir.read("txt"), "");
}

TEST(Finish, ExitStatusByReason) {
  const struct {
    LoopExit exit;
    int status;
  } cases[] = {
      {{ExitReason::quit, 0, {}}, 0},
      {{ExitReason::signal, SIGTERM, {}}, 128 + SIGTERM},
      {{ExitReason::signal, SIGHUP, {}}, 128 + SIGHUP},
      {{ExitReason::signal, 0, {}}, 1},  // the keyboard went away: still not a success
  };
  for (const auto& k : cases) {
    Captures captures;
    EXPECT_EQ(finish_run(captures, k.exit, [] {}, stdout, stderr), k.status);
  }
}

}  // namespace
}  // namespace satcon::test
