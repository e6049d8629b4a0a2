// The real console with --archive: what the SQLite file holds after a run, an archive that
// cannot be written at first, and the trend chart (G) over the archive and the frames arriving.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>

#include "e2e/archive_lock.h"
#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A DOVE telemetry frame with only channel 02h, Temp: raw 100 is 10.0 C, each 20 more is 10 C more.
std::string dove_temp_frame(uint8_t raw) {
  return ui_frame("DOVE", 1, "TLM", 0, std::string("TLM:") + '\x02' + static_cast<char>(raw));
}

// One value as the archive's frame_values view gives it.
struct Value {
  std::string key;  // channel number or status field, as the sqlite3 shell prints it
  std::string name;
  int raw;
  double value;
  std::string units;
};

// The archive file after the console has ended, read with plain SQL.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : db_(path, SQLite::OPEN_READONLY) {}

  struct Frame {
    int64_t id, time_ms;
    bool recorded;
    std::string satellite, source, destination, kind, bytes;
  };
  std::vector<Frame> frames() {
    std::vector<Frame> out;
    SQLite::Statement q(db_, "SELECT id, time_ms, recorded, satellite, source, destination, kind, bytes FROM frames "
                             "ORDER BY id");
    while (q.executeStep())
      out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt() == 1,
                     q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                     q.getColumn(6).getString(), q.getColumn(7).getString()});
    return out;
  }
  // The values of one frame in frame order, each with the frame's time checked.
  std::vector<Value> values(const Frame& f) {
    std::vector<Value> out;
    SQLite::Statement q(db_, "SELECT key, name, raw, value, units, time_ms, satellite FROM frame_values "
                             "WHERE frame = ? ORDER BY seq");
    q.bind(1, f.id);
    while (q.executeStep()) {
      EXPECT_EQ(q.getColumn(5).getInt64(), f.time_ms);
      EXPECT_EQ(q.getColumn(6).getString(), f.satellite);
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                     q.getColumn(3).getDouble(), q.getColumn(4).getString()});
    }
    return out;
  }

 private:
  SQLite::Database db_;
};

void expect_values(const std::vector<Value>& got, const std::vector<Value>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].raw, want[i].raw);
    EXPECT_NEAR(got[i].value, want[i].value, 1e-5);
    EXPECT_EQ(got[i].units, want[i].units);
  }
}

// A channel's name as the calibration record holds it: without a ':' to end it, the line's name
// is its whole 15-column field, blanks and all, as the grid shows it.
std::string field(std::string name) {
  name.resize(15, ' ');
  return name;
}

// The values of dove_tlm_frame() as dove_calibration() computes them.
const std::vector<Value> kDoveTlmValues = {
    {"1", field("Bus Volts"), 120, 12.0, "V"}, {"2", field("Temp"), 100, 10.0, "C"},
    {"35", field("Bat Current"), 100, 1.0, "A"}, {"38", field("Array X"), 200, 2.0, "A"},
    {"39", field("Array Y"), 50, 0.5, "A"},     {"45", field("Ifb Raw"), 150, 3.0, "A"},
    {"46", field("Charge"), 25, 0.25, "A"},
};
// The fields of dove_status_frame(), as its status line shows them.
const std::vector<Value> kDoveStatusValues = {
    {"TXA", "TXA", 1, 1, ""}, {"TXB", "TXB", 0, 0, ""}, {"TX Pwr", "TX Pwr", 10, 10, ""},
    {"SbT", "SbT", 0, 0, ""}, {"BCR", "BCR", 0x5C, 0x5C, ""},
};

class Archive : public ConsoleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(write_file(file("DOVE"), dove_calibration())); }

  // Waits for the chart's top label and the half block of its newest point, at the top right.
  void wait_chart_top(std::string_view label) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(con().wait_until([&] {
      return screen().text(2, 1, static_cast<int>(label.size())) == label && screen().text(2, 80, 1) == "\u2580";
    })) << screen().dump();
  }
};

TEST_F(Archive, HoldsTheFramesOfTheMonitorTheLiveViewAndTheReplayFieldByField) {
  // A capture made with timestamps: its frame keeps the time it was received then.
  constexpr int64_t kRecordedMs = 1797850562800;  // 2026-12-21 10:56:02.800 UTC
  uint8_t stamp[kiss_encoded_max(8)];
  const std::size_t stamp_len = kiss_encode_timestamp(kRecordedMs, stamp);
  ASSERT_TRUE(write_file(file("old.kss"), std::string(reinterpret_cast<const char*>(stamp), stamp_len) +
                                              kiss(dove_temp_frame(140))));
  start({"D", "--archive", file("a.sqlite")});

  const int64_t t0 = now_ms();
  // Not telemetry or status: shown, not archived.
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "hello")) + kiss(dove_tlm_frame()) + kiss(dove_status_frame()));
  wait_text("DOVE-1>STATUS-0");
  keys("T");
  wait_at(25, 67, "Key=Quit");
  feed(kiss(dove_temp_frame(120)));
  wait_text("Temp            20.000 C");
  const int64_t t1 = now_ms();
  keys(" ");
  wait_at(25, 10, kMenuText);
  keys("F");
  wait_text("Input raw data file to read: ");
  keys("old.kss\r");
  wait_text("File end, strike a key");
  keys(" ");
  wait_at(25, 10, kMenuText);
  keys("Q");
  expect_exit(0);
  if (HasFatalFailure()) return;

  ArchiveFile archive(file("a.sqlite"));
  const auto frames = archive.frames();
  ASSERT_EQ(frames.size(), 4u);
  const struct {
    std::string bytes;
    const char* kind;
    bool recorded;
    std::vector<Value> values;
  } want[] = {
      {dove_tlm_frame(), "telemetry", false, kDoveTlmValues},
      {dove_status_frame(), "status", false, kDoveStatusValues},
      {dove_temp_frame(120), "telemetry", false, {{"2", field("Temp"), 120, 20.0, "C"}}},
      {dove_temp_frame(140), "telemetry", true, {{"2", field("Temp"), 140, 30.0, "C"}}},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const auto& f = frames[i];
    EXPECT_EQ(f.bytes, want[i].bytes);
    EXPECT_EQ(f.kind, want[i].kind);
    EXPECT_EQ(f.recorded, want[i].recorded);
    EXPECT_EQ(f.satellite, "DOVE");
    EXPECT_EQ(f.source, "DOVE-1");
    EXPECT_EQ(f.destination, want[i].kind == std::string("status") ? "STATUS-0" : "TLM-0");
    if (want[i].recorded) {
      EXPECT_EQ(f.time_ms, kRecordedMs);
    } else {
      EXPECT_GE(f.time_ms, t0);
      EXPECT_LE(f.time_ms, t1);
    }
    expect_values(archive.values(f), want[i].values);
  }
}

TEST_F(Archive, ADirectoryNotThereYetIsShownAndWrittenOnceItIsMade) {
  const std::string dir = file("later");
  start({"D", "--archive", dir + "/a.sqlite"});
  wait_text("archive: cannot open (No such file or directory), 0 values waiting");
  feed(kiss(dove_tlm_frame()));
  wait_text("DOVE-1>TLM-0");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  wait_text("archive: written again");
  keys("Q");
  expect_exit(0);
  if (HasFatalFailure()) return;

  ArchiveFile archive(dir + "/a.sqlite");
  const auto frames = archive.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, dove_tlm_frame());
  expect_values(archive.values(frames[0]), kDoveTlmValues);
}

// The report satcon-decode gives too: an archive that works again after losing values says how
// many in the same line, and the change is told on an idle console even though the archive no
// longer fails (it waits out the report's gap since the line before).
TEST_F(Archive, WrittenAgainAfterLosingValuesSaysHowMany) {
  const std::string dir = file("later");
  start({"D", "--archive", dir + "/a.sqlite", "--archive-queue", "20"});
  wait_text("archive: cannot open (No such file or directory), 0 values waiting");
  // 10 frames of 7 values: 2 wait, 8 are lost.
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += kiss(dove_tlm_frame());
  feed(burst + kiss(ui_frame("N1END", 0, "CQ", 0, "end of the burst")));
  wait_text("end of the burst");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  wait_text("archive: written again, 56 values lost");
  keys("Q");
  expect_exit(0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ArchiveFile(dir + "/a.sqlite").frames().size(), 2u);
}

// A file system of its own at `dir` (tmpfs, `size` bytes), in a mount namespace of this test
// process and the console it starts, so that nothing outlives the test; false where the system
// does not allow it.
bool private_tmpfs(const std::string& dir, std::size_t size) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(size);
  return ::mkdir(dir.c_str(), 0700) == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// An archive that cannot be written from the start is shown at once on an idle console, with the
// reason satcon-decode gives, and counted at the end.
TEST_F(Archive, OneThatCannotBeWrittenIsShownFromTheStart) {
  struct Case {
    const char* what;
    const char* line;
  };
  const Case cases[] = {
      {"other tables", "archive: not an archive (it holds other tables), 0 values waiting"},
      {"read-only", "archive: cannot open (Read-only file system), 0 values waiting"},
      {"disk full", "archive: disk full, 0 values waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = file(c.what);
    const std::string path = dir + "/a.sqlite";
    if (std::string_view(c.what) == "other tables") {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE accounts (id INTEGER)");
    } else {
      if (!private_tmpfs(dir, 256 * 1024)) GTEST_SKIP() << "no tmpfs of its own here: " << std::strerror(errno);
      if (std::string_view(c.what) == "read-only") {
        ASSERT_EQ(::mount("tmpfs", dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
      } else {
        // Filled to the last byte.
        const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
      }
    }
    start({"D", "--archive", path});
    wait_text(c.line);
    feed(kiss(dove_tlm_frame()));
    wait_text("DOVE-1>TLM-0");
    keys("Q");
    expect_exit(0);
    if (HasFatalFailure()) return;
    EXPECT_NE(con().output().find("archive: 7 values lost"), std::string::npos) << con().output();
    ::umount2(dir.c_str(), MNT_DETACH);
  }
}

// A serial line is not held back: what the queue has no room for is lost, shown by A! on the menu
// line until the end of the run, and counted on standard error at the end.
TEST_F(Archive, ASerialLineBeyondTheQueuesBoundShowsTheLossUntilTheEndAndCountsIt) {
  ArchiveLock lock(file("a.sqlite"));
  start({"D", "--archive", file("a.sqlite"), "--archive-queue", "20"});
  // 10 frames of 7 values: 2 fit, 8 do not.
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += kiss(dove_tlm_frame());
  feed(burst + kiss(ui_frame("N1END", 0, "CQ", 0, "end of the burst")));
  wait_text("end of the burst");
  wait_at(25, 73, "A!");
  lock.release();
  feed(kiss(dove_temp_frame(120)));
  wait_text("TLM:\u263B");
  EXPECT_EQ(screen().text(25, 73, 2), "A!") << screen().dump();
  keys("Q");
  expect_exit(0);
  EXPECT_NE(con().output().find("satcon: archive: 56 values lost"), std::string::npos) << con().output();
}

// A replay waits for the archive's room: nothing of the file is lost however small the queue.
TEST_F(Archive, AReplayWaitsForTheArchiveAndLosesNothing) {
  constexpr int kFrames = 200;
  std::string capture;
  for (int i = 0; i < kFrames; ++i) capture += kiss(dove_tlm_frame());
  ASSERT_TRUE(write_file(file("many.kss"), capture));
  ArchiveLock lock(file("a.sqlite"));
  start({"D", "--archive", file("a.sqlite"), "--archive-queue", "20"});
  keys("F");
  wait_text("Input raw data file to read: ");
  keys("many.kss\r");
  // Held at the first frames while the archive is locked.
  wait_text("Q=Quit,space to continue");
  EXPECT_FALSE(screen().contains("File end")) << screen().dump();
  lock.release();
  wait_text("File end, strike a key");
  keys(" ");
  wait_at(25, 10, kMenuText);
  keys("Q");
  expect_exit(0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(con().output().find("values lost"), std::string::npos) << con().output();
  ArchiveFile archive(file("a.sqlite"));
  EXPECT_EQ(archive.frames().size(), static_cast<std::size_t>(kFrames));
}

TEST_F(Archive, TheChartDrawsAnEarlierRunsValuesAndFollowsTheFramesArriving) {
  const std::vector<std::string> args = {"D", "--archive", file("a.sqlite")};
  start(args);
  feed(kiss(dove_temp_frame(100)));  // 10.0 C
  wait_text("DOVE-1>TLM-0");
  keys("Q");
  expect_exit(0);

  // Another run: the chart starts from what the archive holds.
  start(args);
  feed(kiss(dove_temp_frame(120)));  // 20.0 C
  wait_text("DOVE-1>TLM-0");
  keys("G");
  wait_text("Chart of DOVE channel (number, or the start of its name): ");
  keys("tem\r");
  // The value axis runs from the first run's value to this one's.
  wait_screen({{1, 1, "DOVE  channel 2 (02h)  Temp (C)"},
               {1, 64, "window: last pass"},
               {22, 1, "10.0 C"},
               {25, 1, "N/P next/previous channel, W window, other key returns"}});
  wait_chart_top("20.0 C");
  feed(kiss(dove_temp_frame(140)));  // 30.0 C: a new top
  wait_chart_top("30.0 C");
  EXPECT_EQ(screen().text(22, 1, 6), "10.0 C");
  keys("W");
  wait_at(1, 66, "window: 6 hours");
  keys("x");
  wait_screen({{25, 1, "DOVE"}, {25, 10, std::string(kMenuText)}});
  EXPECT_EQ(screen().row(2), std::string(80, ' ')) << screen().dump();
  keys("Q");
  expect_exit(0);
}

}  // namespace
}  // namespace satcon::e2e
