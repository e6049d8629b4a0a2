// The test-support library itself: frame bytes, KISS the console's deframer reads back,
// calibration columns, child processes on pipes and a pty, and the terminal screen.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiss/kiss.h"
#include "support/calibration.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/screen.h"

namespace satcon::support {
namespace {

using std::chrono::milliseconds;

// --- frames ------------------------------------------------------------------------------------

TEST(Frames, AddressesControlPidAndInfo) {
  // Each callsign character is shifted left one bit ('T' 0x54 becomes 0xA8, the padding space 0x20
  // becomes 0x40). The seventh byte is 0x60 plus the SSID shifted left once, plus 1 on the last
  // address, so DOVE-1 ends in 0x60 + 2 + 1 = 0x63.
  const std::string dove_to_tlm =
      "\xA8\x98\x9A\x40\x40\x40\x60"  // TLM-0, shifted, padded with spaces
      "\x88\x9E\xAC\x8A\x40\x40\x63"  // DOVE-1, last address
      "\x03\xF0"
      "abc";
  EXPECT_EQ(ui_frame("DOVE", 1, "TLM", 0, "abc"), dove_to_tlm);
  EXPECT_EQ(as_string(ui("DOVE", 1, "TLM", "abc")), dove_to_tlm);

  Ax25Frame f;
  f.dest = "W1AW";
  f.dest_ssid = 15;
  f.src = "K1ABCD";
  f.src_ssid = 10;
  f.digis = {{"RELAY", 0}};
  f.control = 0x41;  // RR: no PID
  f.pid.reset();
  // SSID bytes again: 15 gives 0x60 + 30 = 0x7E, 10 gives 0x60 + 20 = 0x74. The end mark has moved
  // from the source to the digipeater, 0x61, and the frame stops at the control byte.
  const std::string rr =
      "\xAE\x62\x82\xAE\x40\x40\x7E"
      "\x96\x62\x82\x84\x86\x88\x74"
      "\xA4\x8A\x98\x82\xB2\x40\x61"
      "\x41";
  EXPECT_EQ(ax25_frame(f), rr);
  // A PID of -1 here means the same as the reset optional above: no PID byte at all.
  EXPECT_EQ(as_string(ax25_path({{"W1AW", 15}, {"K1ABCD", 10}, {"RELAY", 0}}, 0x41, -1, "")), rr);
}

TEST(Frames, OnlyIAndUiFramesGetAPid) {
  struct Case {
    uint8_t control;
    bool pid;
  };
  const Case cases[] = {
      {0x54, true},    // I, N(R) 2, P/F 1, N(S) 2
      {0x00, true},    // I, all zero
      {kUi, true},     // UI
      {0x13, true},    // UI with P/F
      {0x41, false},   // RR
      {kSabm, false},  // SABM
      {kFrmr, false},  // FRMR
      {kDm, false},    // DM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.control});
    const Bytes f = ax25("N0CALL", 0, "W1AW", 0, c.control, {'x'});
    // 14 address bytes, control, PID and one information byte make 17. Without a PID the 'x' moves
    // up to offset 15, which is why that byte is compared with 0xF0 below.
    ASSERT_EQ(f.size(), c.pid ? 17u : 16u);
    EXPECT_EQ(f[14], c.control);
    EXPECT_EQ(f[15] == 0xF0, c.pid);
    EXPECT_EQ(f.back(), 'x');
  }
}

TEST(Frames, TelemetryPairsStartAtByteTwenty) {
  const Bytes f = tlm("DOVE", {0x01, 120, 0x02, 100});
  // 14 address bytes, control and PID, the four characters checked below, then two pairs: 14 + 2 +
  // 4 + 4 = 24.
  ASSERT_EQ(f.size(), 24u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 14), concat({address("TLM", 0, false), address("DOVE", 1, true)}));
  EXPECT_EQ(as_string(Bytes(f.begin() + 16, f.begin() + 20)), "TLM ");
  EXPECT_EQ(Bytes(f.begin() + 20, f.end()), (Bytes{0x01, 120, 0x02, 100}));
  // Another four-character heading takes the place of "TLM " at offset 16 and leaves the pairs at
  // 20.
  EXPECT_EQ(tlm("WEBER", {}, 11, "HK01")[20 - 4], 'H');
}

TEST(Frames, DigipeatersFollowTheSourceAndOnlyTheLastIsMarked) {
  const Bytes f = ui("N1SIM", 2, "CQ", "hi", {{"RELAY", 1}, {"WIDE2", 2}});
  ASSERT_EQ(f.size(), 4u * 7 + 2 + 2);
  // The low bit of an address's seventh byte ends the address list, so a reader would stop early
  // if any but the fourth carried it.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(f[i * 7 + 6] & 1, i == 3 ? 1 : 0) << "address " << i;
  EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 21), address("RELAY", 1, false));
  EXPECT_EQ(Bytes(f.begin() + 21, f.begin() + 28), address("WIDE2", 2, true));
}

TEST(Frames, AddressCutsTheCallsignAndKeepsFourSsidBits) {
  // The callsign is cut to six characters, and SSID 17 keeps its low four bits, 1, giving 0x60 + 2
  // + 1 = 0x63.
  EXPECT_EQ(address("ABCDEFGH", 17, true), (Bytes{'A' << 1, 'B' << 1, 'C' << 1, 'D' << 1, 'E' << 1, 'F' << 1, 0x63}));
  EXPECT_EQ(ax25_address("", 0, false), std::string("\x40\x40\x40\x40\x40\x40\x60", 7));
}

TEST(Kiss, EscapesFendAndFescAndCarriesTheCommandByte) {
  // The lengths are given because the command byte 0x00 would end a plain C string. 0xC0 becomes
  // DB DC and 0xDB becomes DB DD.
  EXPECT_EQ(kiss(std::string("\xC0\xDBx", 3)), std::string("\xC0\x00\xDB\xDC\xDB\xDDx\xC0", 8));
  EXPECT_EQ(kiss("", 5), std::string("\xC0\x05\xC0", 3));
  // 0xDC is special only after 0xDB, so in the data it goes out as it is.
  EXPECT_EQ(kiss(Bytes{0xDB, 0xDC}, 0x09), (Bytes{0xC0, 0x09, 0xDB, 0xDD, 0xDC, 0xC0}));
  Bytes out = {0x55};
  const uint8_t data[] = {0xC0};
  kiss_encode(data, 1, 0, out);
  EXPECT_EQ(out, (Bytes{0x55, 0xC0, 0x00, 0xDB, 0xDC, 0xC0})) << "appends";
}

TEST(Kiss, TheConsolesDeframerGivesBackEachFrame) {
  // Every byte value in the information field, so each escape meets the reader.
  Bytes info;
  // The counter is an int: a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int b = 0; b < 256; ++b) info.push_back(static_cast<uint8_t>(b));
  const std::vector<Bytes> frames = {ui("N0CALL", 0, "CQ", "plain"), ax25("DOVE", 1, "TLM", 0, kUi, info),
                                     ui("A", 15, "B", std::string(2, '\xC0'), {{"RELAY", 1}})};
  Bytes stream;
  // Each frame closes with a FEND and the next opens with one, so the reader must pass over the
  // empty gap between them without reporting a frame.
  for (const Bytes& f : frames) stream = concat({stream, kiss(f)});
  CaptureReader reader(stream.data(), stream.size());
  FrameBuffer buffer;
  for (const Bytes& f : frames) {
    const int len = reader.next_frame(buffer);
    ASSERT_EQ(len, static_cast<int>(f.size()));
    EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + len), f);
  }
  EXPECT_EQ(reader.next_frame(buffer), -1);
}

// --- calibration lines -------------------------------------------------------------------------

TEST(CalLine, FieldsStandAtTheirColumns) {
  // Two hex digits, four spaces and 15 columns of name put the first number at offset 21, whatever
  // the name's length; this 22-character name is cut to fit.
  const std::string line = cal_line(0x2E, "Battery Charge Current", -1.5, 0.25, 1e-7, "Amps");
  EXPECT_EQ(line,
            "2E    Battery Charge -1.5         0.25        1e-07        Amps\n");
  EXPECT_EQ(cal_line(0x105, "T", 0, 1, 0, "C").substr(0, 2), "05") << "the channel's low byte";
}

// --- files -------------------------------------------------------------------------------------

TEST(TempDir, HoldsFilesAndGoesWithThem) {
  // Kept outside the block so that the directory can still be looked for after its TempDir is
  // destroyed.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    EXPECT_FALSE(dir.exists("a"));
    ASSERT_TRUE(dir.write("a", std::string("x\0y", 3)));
    EXPECT_TRUE(dir.exists("a"));
    EXPECT_EQ(dir.read("a"), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir.file("a")), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir.file("missing")), std::nullopt);
    EXPECT_FALSE(write_file(dir.file("no/such/dir"), "z"));
  }
  EXPECT_FALSE(read_file(path + "/a").has_value());
  TempDir under("/tmp");
  EXPECT_EQ(under.path().rfind("/tmp/", 0), 0u);
}

// --- child processes ---------------------------------------------------------------------------

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Common options for the cases below; PATH is where the scripts find programs such as head, od and
// stty.
ChildOptions on(ChildOptions::Io io) {
  ChildOptions o;
  o.io = io;
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

TEST(Child, PipesCarryInputOutputAndErrorAndTheExitCode) {
  Child c(sh("read line; echo \"got $line\"; echo oops >&2; exit 3"), on(ChildOptions::Io::pipes));
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.write_input("hello\n"));
  EXPECT_EQ(c.wait_exit(), 3);
  EXPECT_TRUE(c.exited());
  EXPECT_EQ(c.output(), "got hello\noops\n");
  EXPECT_TRUE(c.output_closed());
}

TEST(Child, EnvironmentDirectoryAndDiscardedErrors) {
  TempDir dir;
  ChildOptions o = on(ChildOptions::Io::pipes);
  o.dir = dir.path();
  o.env.push_back("GREETING=hi");
  o.discard_stderr = true;
  Child c(sh("echo \"$GREETING\"; pwd; echo hidden >&2"), o);
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.output(), "hi\n" + dir.path() + "\n");
}

TEST(Child, EndOfInputSignalsAndDeadlines) {
  Child cat({"/bin/cat"}, on(ChildOptions::Io::pipes));
  // A wait that runs out leaves the child running, so the same child can be waited for again
  // below.
  EXPECT_EQ(cat.wait_exit(milliseconds(50)), std::nullopt) << "cat runs until its input ends";
  cat.close_input();
  EXPECT_EQ(cat.wait_exit(), 0);
  EXPECT_FALSE(cat.signal(SIGTERM)) << "it has ended";

  Child sleeper({"/bin/sleep", "30"}, on(ChildOptions::Io::pipes));
  // 1 MiB is more than a pipe holds by default and sleep never reads, so the write can only end at
  // its deadline.
  EXPECT_FALSE(sleeper.write_input(std::string(1 << 20, 'x'), milliseconds(100))) << "nobody reads";
  ASSERT_TRUE(sleeper.signal(SIGTERM));
  // Death by a signal is reported as the shell does it, 128 + 15 = 143; a program that cannot be
  // run gives 127.
  EXPECT_EQ(sleeper.wait_exit(), 128 + SIGTERM);

  Child missing({"/no/such/program"}, on(ChildOptions::Io::pipes));
  EXPECT_EQ(missing.wait_exit(), 127);
}

TEST(Child, SigintIgnoredOnlyWhenAsked) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    ChildOptions o = on(ChildOptions::Io::pipes);
    o.ignore_sigint = ignore;
    // The shell signals itself. An ignored signal stays ignored across exec, so the shell lives to
    // echo; otherwise it dies before the echo, with 128 + 2 = 130.
    Child c(sh("kill -INT $$; echo alive"), o);
    EXPECT_EQ(c.wait_exit(), ignore ? 0 : 128 + SIGINT);
    EXPECT_EQ(c.output(), ignore ? "alive\n" : "");
  }
}

TEST(Child, MoreOutputThanAPipeHoldsWithOrWithoutAReaderThread) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread);
    ChildOptions o = on(ChildOptions::Io::pipes);
    o.reader_thread = thread;
    // Declared before the child, so it outlives the object whose callback writes to it.
    std::size_t seen = 0;
    o.on_output = [&seen](std::string_view piece) { seen += piece.size(); };
    // The first echo ends the run of zero bytes, so that "PATH is" begins a line. Unless someone
    // drains the pipe while waiting, head blocks and the child never exits.
    Child c(sh("head -c 300000 /dev/zero; echo; echo 'PATH is /x  '; echo tail"), o);
    // The result is what follows the prefix, without the trailing spaces.
    EXPECT_EQ(c.wait_for_line("PATH is "), "/x");
    EXPECT_EQ(c.wait_exit(), 0);
    // The zeros, one newline, 13 bytes for the PATH line with its two spaces and newline, and 5
    // for "tail".
    EXPECT_EQ(c.output().size(), 300000u + 1 + 13 + 5);
    EXPECT_EQ(seen, c.output().size());
  }
}

TEST(Child, PtyHasTheWindowSizeAndKeepsTheModesTheChildLeft) {
  ChildOptions o = on(ChildOptions::Io::pty);
  o.rows = 30;
  o.cols = 100;
  Child c(sh("stty size; stty raw -echo; echo ready; head -c 3 | od -An -tx1"), o);
  // Input must wait until stty has run: in the terminal's initial line mode 0x7F could be taken as
  // an erase and the bytes held back until a newline.
  ASSERT_TRUE(c.wait_for_output("ready"));
  EXPECT_NE(c.output().find("30 100"), std::string::npos) << c.output();
  ASSERT_TRUE(c.write_input("\x01\xC0\x7F"));
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_NE(c.output().find("01 c0 7f"), std::string::npos) << c.output();
  auto modes = c.modes();
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->c_lflag & (ICANON | ECHO), 0u);
  EXPECT_FALSE(Child({"/bin/true"}, on(ChildOptions::Io::pipes)).modes().has_value());
}

// --- screen ------------------------------------------------------------------------------------

TEST(Screen, TextColoursAttributesAndCursor) {
  Screen s(25, 80);
  // Column by column: "hello" in 5 to 9, Y in 10, R in 11, B in 12, the smiley in 13, b in 14,
  // which leaves the cursor at 15. B is drawn with R's reverse still on, since only a 0 resets
  // attributes.
  const std::string bytes = "\x1b[3;5Hhello\x1b[1;33mY\x1b[0;7;34mR\x1b[5;41mB\xE2\x98\xBA\x1b[0;34mb";
  s.feed(bytes.data(), bytes.size());
  EXPECT_EQ(s.text(3, 5, 5), "hello");
  EXPECT_EQ(s.find_row("hello"), 3);
  EXPECT_TRUE(s.contains("helloYRB\u263Ab"));
  EXPECT_FALSE(s.contains("absent"));
  // 4 blanks, 10 characters and 66 blanks fill the 80 columns; the smiley is three bytes but one
  // cell.
  EXPECT_EQ(s.row(3), "    helloYRB\u263Ab" + std::string(66, ' '));
  EXPECT_EQ(s.text(0, 1, 3), "") << "no row 0";

  const CellLook yellow = s.look(3, 10);
  EXPECT_EQ(yellow.fg_index, 3);
  EXPECT_TRUE(yellow.bold);
  const CellLook reversed = s.look(3, 11);
  EXPECT_TRUE(reversed.reverse);
  // Cell 14 is plain blue text, so its foreground gives the shade to compare with.
  EXPECT_EQ(s.bg(3, 11), s.fg(3, 14)) << "reverse: the blue foreground is the background";
  EXPECT_TRUE(s.look(3, 12).blink);
  // look() gives the colour as it was set, 41 for red, though this cell is reversed; only fg() and
  // bg() swap the two.
  EXPECT_EQ(s.look(3, 12).bg_index, 1);
  EXPECT_EQ(s.cursor(), std::make_pair(3, 15));
}

TEST(Screen, AlternateScreenRepliesAndResize) {
  Screen s(25, 80);
  std::string replies;
  s.set_reply([&](const char* p, std::size_t n) { replies.append(p, n); });
  const std::string bytes = "\x1b[?1049hon alt\x1b[2;3H\x1b[6n";
  s.feed(bytes.data(), bytes.size());
  EXPECT_TRUE(s.alt_screen());
  // The answer reaches the sink before feed() returns, so no waiting is needed.
  EXPECT_EQ(replies, "\x1b[2;3R") << "cursor position report";
  const std::string leave = "\x1b[?1049l";
  s.feed(leave.data(), leave.size());
  EXPECT_FALSE(s.alt_screen());
  EXPECT_TRUE(s.alt_screen_entered());
  // Leaving brings back the normal screen, where the text was never written.
  EXPECT_FALSE(s.contains("on alt"));

  s.resize(10, 20);
  EXPECT_EQ(s.rows(), 10);
  EXPECT_EQ(s.cols(), 20);
  // Starting at column 18, three letters end exactly in column 20, the last one after the resize.
  const std::string far = "\x1b[10;18Hend";
  s.feed(far.data(), far.size());
  EXPECT_EQ(s.row(10), std::string(17, ' ') + "end");
  EXPECT_NE(s.dump().find("10|" + std::string(17, ' ') + "end|"), std::string::npos) << s.dump();
}

}  // namespace
}  // namespace satcon::support
