// B: the broadcast directory driven in-process, with a collector on a temporary folder.
#include <gtest/gtest.h>

#include "console/broadcast_view.h"
#include "fakes.h"
#include "pacsat_store.h"
#include "temp_dir.h"

namespace satcon::test {
namespace {

// The KISS bytes of file broadcasts carrying all of `f` from WEBER, `step` bytes each, a frame
// at a time (the fake runs a checkpoint once its ring is empty, frames deframed or not).
void file_frames(ScriptedIo& io, const sim::StoreFile& f, std::size_t step) {
  for (std::size_t at = 0; at < f.bytes.size(); at += step) {
    sim::Frame fr;
    fr.src = {"WEBER", 11};
    fr.dst = {"QST", 1};
    fr.pid = kPidFileBroadcast;
    const std::size_t n = std::min(step, f.bytes.size() - at);
    fr.info = sim::file_broadcast_info(f.number, f.file_type, static_cast<uint32_t>(at), f.bytes.data() + at, n,
                                       false, true);
    io.bytes(kiss(sim::build_frame(fr))).pause();
  }
}

Bytes dir_frame(const sim::StoreFile& f) {
  sim::Frame fr;
  fr.src = {"WEBER", 11};
  fr.dst = {"QST", 1};
  fr.pid = kPidDirBroadcast;
  fr.info = sim::dir_broadcast_info(f.number, 0, 0, 0, f.bytes.data(), f.header_len, true, true);
  return kiss(sim::build_frame(fr));
}

TEST(BroadcastView, ListsNewestFirstMovesShowsTextAndLeavesWithTheWholeKey) {
  TempDir dir;
  PacsatCollector collector(dir.file("dl"), {});
  std::string error;
  ASSERT_TRUE(collector.open(error)) << error;
  const auto store = sim::demo_store(kWeber);
  ConsoleRig r;
  r.cal.files[kWeber] = plain_calibration();
  r.c.pacsat = &collector;
  r.io.key('b')
      .then([&] { EXPECT_EQ(r.screen.text_at(3, 2, 24), "No broadcasts heard yet."); });
  file_frames(r.io, store[0], 150);
  r.io.bytes(dir_frame(store[1]))
      .pause()
      .then([&] {
        EXPECT_EQ(r.screen.text_at(1, 1, 29), "PACSAT broadcast directory: 2");
        // The same time heard: by number, the higher first; the cursor stays on the file it
        // was on when another comes in above it.
        EXPECT_EQ(r.screen.row_text(3).substr(0, 41), " WEBER      3002 KEPS              225 ..");
        EXPECT_NE(r.screen.row_text(3).find(std::string(20, '.') + " director"), std::string::npos);
        EXPECT_EQ(r.screen.row_text(4).substr(0, 22), ">WEBER      3001 NEWS.");
        EXPECT_NE(r.screen.row_text(4).find(std::string(20, '#') + " complete"), std::string::npos);
      })
      .key('\r')
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1).substr(0, 16), "WEBER store news");
        EXPECT_EQ(r.screen.row_text(2).substr(0, 34), "Line 1 of the bulletin from WEBER.");
        EXPECT_EQ(r.screen.text_at(25, 1, 15), "PgUp/PgDn page,");
      })
      .key('x')
      .then([&] { EXPECT_EQ(r.screen.text_at(4, 1, 6), ">WEBER"); })
      .key(0)
      .key(scan::kUp)
      .then([&] { EXPECT_EQ(r.screen.text_at(3, 1, 6), ">WEBER"); })
      // Enter on a file that is not complete shows nothing and stays.
      .key('\r')
      .then([&] { EXPECT_EQ(r.screen.text_at(3, 1, 6), ">WEBER"); })
      .key(0)
      .key(scan::kDown)
      .then([&] { EXPECT_EQ(r.screen.text_at(4, 1, 6), ">WEBER"); })
      // Home leaves, and its second code (47h, which is G) goes with it.
      .key(0)
      .key(scan::kHome);
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
  EXPECT_EQ(r.screen.row_text(1).find("Chart"), std::string::npos);
  std::string path;
  EXPECT_TRUE(collector.complete_file(kWeber, store[0].number, path));
}

TEST(BroadcastView, KeepsReceivingAndRecordingWhileItShows) {
  TempDir dir;
  PacsatCollector collector(dir.file("dl"), {});
  std::string error;
  ASSERT_TRUE(collector.open(error));
  ConsoleRig r;
  r.c.pacsat = &collector;
  r.io.key('D').line(dir.file("raw")).line(dir.file("txt")).key('B')
      .bytes(kiss(ui("N1XYZ", 0, "BEACON", "hello")))
      .pause()
      .key('q')  // leaves the view; a q there is no command
      .pause()
      .then([&] { EXPECT_EQ(r.screen.text_at(25, 75, 4), "DUMP"); });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  r.state.captures.close();
  EXPECT_NE(dir.read("txt").find("hello"), std::string::npos);
}

// A frame naming a satellite without a calibration file ends the program before any screen,
// capture or archive takes it; the raw stages before them (here the collector) still have it.
TEST(BroadcastView, AFrameThatEndsTheProgramForItsCalibrationIsStillCollected) {
  TempDir dir;
  PacsatCollector collector(dir.file("dl"), {});
  std::string error;
  ASSERT_TRUE(collector.open(error));
  const auto store = sim::demo_store(kWeber);
  ConsoleRig r;  // no calibration file for WEBER
  r.c.pacsat = &collector;
  r.io.key('D').line(dir.file("raw")).line(dir.file("txt")).bytes(dir_frame(store[1]));
  EXPECT_EQ(r.run().reason, ExitReason::missing_calibration);
  r.state.captures.close();
  EXPECT_EQ(dir.read("txt"), "");
  EXPECT_EQ(r.screen.row_text(24), std::string(80, ' '));
  std::vector<PacsatEntry> entries;
  collector.entries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file_number, store[1].number);
}

TEST(BroadcastView, TextOfAFileIsItsBodyLinesWithControlsBlanked) {
  TempDir dir;
  sim::PfhSpec s;
  s.number = 1;
  s.name = "T";
  const std::string body = "one\r\ntwo\rthree\nfo\x01ur";
  const std::vector<uint8_t> file = sim::make_pacsat_file(s, {body.begin(), body.end()});
  ASSERT_TRUE(dir.write("f.dl", std::string(file.begin(), file.end())));
  std::vector<std::string> lines;
  ASSERT_TRUE(pacsat_text_lines(dir.file("f.dl"), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "fo ur"}));
  ASSERT_TRUE(dir.write("bad.dl", "not a pacsat file"));
  EXPECT_FALSE(pacsat_text_lines(dir.file("bad.dl"), lines));
}

}  // namespace
}  // namespace satcon::test
