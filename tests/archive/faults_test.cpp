// The archive when things go wrong: a writer killed in the middle of an import, a read-only
// file, a full disk, another program's lock, and the bound on what waits in memory.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "fixture.h"

namespace satcon {
namespace {

using namespace test;

// What a healthy archive holds after `frames` frames of telemetry_frame(i, 1000 + i, ...) in
// order: all of them, each whole.
void expect_whole(const std::string& path, int64_t frames) {
  ArchiveFile file(path);
  EXPECT_EQ(file.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(file.count("SELECT count(*) FROM frames"), frames);
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values"), 80 * frames);
  EXPECT_EQ(file.count("SELECT count(*) FROM (SELECT frame FROM frame_values GROUP BY frame HAVING count(*) = 80)"),
            frames);
  if (frames > 0) {
    EXPECT_EQ(file.count("SELECT min(time_ms) FROM frames"), 1000);
    EXPECT_EQ(file.count("SELECT max(time_ms) FROM frames"), 1000 + frames - 1);
  }
}

bool not_ok(const ArchiveState& s) { return !s.ok; }

TEST(ArchiveCrash, KilledMidImportKeepsEveryCommittedBatchWhole) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The importer: small transactions, and a word to the parent after each commit it sees.
    ::close(report[0]);
    ArchiveOptions o;
    o.batch_values = 4000;
    auto w = ArchiveWriter::open(path, o);
    uint64_t told = 0;
    for (int i = 0; i < 10000000; ++i) {
      w->submit_or_wait(telemetry_frame(i, 1000 + i, true));
      const uint64_t written = w->state().frames_written;
      if (written != told) {
        told = written;
        if (::write(report[1], &told, sizeof told) != sizeof told) ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(report[1]);
  uint64_t committed = 0;
  int reports = 0;
  while (reports < 5) {
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) break;
    uint64_t v = 0;
    if (::read(report[0], &v, sizeof v) != sizeof v) break;
    committed = v;
    ++reports;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(report[0]);
  ASSERT_EQ(reports, 5) << "the importer did not get going";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it finished before the kill";

  int64_t frames = 0;
  {
    ArchiveFile file(path);
    frames = file.count("SELECT count(*) FROM frames");
  }
  EXPECT_GE(frames, static_cast<int64_t>(committed));
  expect_whole(path, frames);

  // And it goes on being an archive.
  auto w = ArchiveWriter::open(path, quick());
  w->submit(telemetry_frame(static_cast<int>(frames), 1000 + frames, true));
  ASSERT_TRUE(w->flush(kWait)) << w->state().reason;
  expect_whole(path, frames + 1);
}

// A tmpfs of its own under `dir`, in a mount namespace of this test process so that nothing
// stays mounted whatever becomes of the test. Needs root (CAP_SYS_ADMIN).
class SmallFs {
 public:
  SmallFs(const std::string& dir, const std::string& size) : dir_(dir), size_(size) {
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_namespace) {
      why_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    ::mkdir(dir_.c_str(), 0755);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size_).c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool read_only(bool ro) {
    const unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, ("size=" + size_).c_str()) == 0;
  }

 private:
  std::string dir_, size_, why_;
  bool mounted_ = false;
};

TEST(ArchiveFaults, ReadOnlyArchiveKeepsTheValuesUntilItIsWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only file system needs root (root writes any file whatever its mode)";
  TempDir dir;
  SmallFs fs(dir.file("fs"), "16m");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string path = dir.file("fs/a.sqlite");
  {
    auto w = ArchiveWriter::open(path, quick());
    for (int i = 0; i < 3; ++i) w->submit(telemetry_frame(i, 1000 + i, true));
    ASSERT_TRUE(w->flush(kWait));
  }
  ASSERT_TRUE(fs.read_only(true)) << std::strerror(errno);

  auto w = ArchiveWriter::open(path, quick());
  ASSERT_TRUE(w->wait_until(not_ok, kWait));
  for (int i = 3; i < 8; ++i) EXPECT_TRUE(w->submit(telemetry_frame(i, 1000 + i, true)));
  ArchiveState s = w->state();
  EXPECT_EQ(s.reason, "read-only");
  EXPECT_EQ(s.values_waiting, 400u);
  EXPECT_EQ(archive_status_text(s), "archive: read-only, 400 values waiting");

  ASSERT_TRUE(fs.read_only(false)) << std::strerror(errno);
  ASSERT_TRUE(w->flush(kWait));
  s = w->state();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.frames_written, 5u);
  EXPECT_EQ(s.values_waiting, 0u);
  EXPECT_EQ(archive_status_text(s), "");
  expect_whole(path, 8);
}

TEST(ArchiveFaults, FullDiskKeepsTheValuesUntilThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root";
  TempDir dir;
  SmallFs fs(dir.file("fs"), "4m");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string path = dir.file("fs/a.sqlite");
  auto w = ArchiveWriter::open(path, quick());
  w->submit(telemetry_frame(0, 1000, true));
  ASSERT_TRUE(w->flush(kWait));

  // Take every block that is left.
  const std::string filler = dir.file("fs/filler");
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  ::close(fd);

  // More than the room SQLite may still find in pages it already has.
  for (int i = 1; i <= 200; ++i) EXPECT_TRUE(w->submit(telemetry_frame(i, 1000 + i, true)));
  ASSERT_TRUE(w->wait_until(not_ok, kWait));
  ArchiveState s = w->state();
  EXPECT_EQ(s.reason, "disk full");
  EXPECT_GT(s.values_waiting, 0u);
  EXPECT_EQ(s.values_dropped, 0u);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(w->flush(kWait));
  s = w->state();
  EXPECT_TRUE(s.ok) << s.reason;
  EXPECT_EQ(s.frames_written, 201u);
  expect_whole(path, 201);
}

TEST(ArchiveFaults, LockedByAnotherProgramThenReleased) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchiveOptions o = quick();
  o.busy_timeout_ms = 100;  // the real wait is 5 s
  o.max_waiting_values = 250;
  auto w = ArchiveWriter::open(path, o);
  w->submit(telemetry_frame(0, 1000, true));
  ASSERT_TRUE(w->flush(kWait));

  SQLite::Database other(path, SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(w->submit(telemetry_frame(1, 1001, true)));
  ASSERT_TRUE(w->wait_until(not_ok, kWait));
  EXPECT_EQ(w->state().reason, "locked by another program");

  // Room for three frames of 80 values under the bound of 250: the rest are counted, not kept.
  EXPECT_TRUE(w->submit(telemetry_frame(2, 1002, true)));
  EXPECT_TRUE(w->submit(telemetry_frame(3, 1003, true)));
  EXPECT_FALSE(w->submit(telemetry_frame(4, 1004, true)));
  EXPECT_FALSE(w->submit(telemetry_frame(5, 1005, true)));
  ArchiveState s = w->state();
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.values_waiting, 240u);
  EXPECT_EQ(s.values_dropped, 160u);
  EXPECT_EQ(archive_status_text(s), "archive: locked by another program, 240 values waiting, 160 values lost");

  // Readers are never in the way (WAL): the other program can read meanwhile.
  EXPECT_EQ(other.execAndGet("SELECT count(*) FROM frames").getInt(), 1);
  other.exec("ROLLBACK");
  ASSERT_TRUE(w->flush(kWait));
  s = w->state();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.frames_written, 4u);
  EXPECT_EQ(s.values_dropped, 160u) << "the loss stays counted";
  EXPECT_EQ(archive_status_text(s), "archive: 160 values lost");
  expect_whole(path, 4);
}

// A lock passes by itself: a bulk importer waits it out, telling its news meanwhile, and loses
// nothing.
TEST(ArchiveFaults, BulkImporterWaitsOutAnotherProgramsLock) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchiveOptions o = quick();
  o.busy_timeout_ms = 100;
  o.max_waiting_values = 160;  // two frames
  auto w = ArchiveWriter::open(path, o);
  w->submit(telemetry_frame(0, 1000, true));
  ASSERT_TRUE(w->flush(kWait));

  SQLite::Database other(path, SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  bool told_locked = false;
  auto meanwhile = [&] {
    if (!told_locked && w->state().locked) {
      told_locked = true;
      other.exec("ROLLBACK");
    }
    return true;
  };
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(w->submit_or_wait(telemetry_frame(i, 1000 + i, true), meanwhile));
  EXPECT_TRUE(told_locked);
  ASSERT_TRUE(w->flush(kWait));
  EXPECT_EQ(w->state().values_dropped, 0u);
  w->close(0ms);
  expect_whole(path, 10);
}

// A reader that holds its input back (a TCP line, a replay): full() while the queue lacks the
// room it asks for, the writer started at once rather than after its quarter second, the wakeup
// once the room is there, and what it queued past the bound all written.
TEST(ArchiveFaults, AHeldReaderIsWokenWhenThereIsRoomAndLosesNothing) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchiveOptions o = quick();
  o.max_waiting_values = 200;
  o.batch_ms = 60000;  // only a due batch is written before the test's end
  auto w = ArchiveWriter::open(path, o);
  // Nothing waits: there is room, whatever is asked for.
  EXPECT_FALSE(w->full(1000));
  w->submit(telemetry_frame(0, 1000, true));
  ASSERT_TRUE(w->flush(kWait));

  // Another program's write lock, for less than the writer waits for it: nothing is written now.
  SQLite::Database other(path, SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  for (int i = 1; i < 5; ++i) w->submit_held(telemetry_frame(i, 1000 + i, true));  // 320 values
  EXPECT_TRUE(w->full(100));
  (void)w->state();  // clears the wakeup
  other.exec("ROLLBACK");
  pollfd p{w->wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "no wakeup once there was room";
  EXPECT_FALSE(w->full(100));
  ASSERT_TRUE(w->flush(kWait));
  EXPECT_EQ(w->state().values_dropped, 0u);
  w->close(0ms);
  expect_whole(path, 5);
}

TEST(ArchiveFaults, BulkImporterWaitsForRoomWhileTheArchiveWorks) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchiveOptions o = quick();
  o.max_waiting_values = 160;  // two frames
  o.batch_values = 80;
  auto w = ArchiveWriter::open(path, o);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w->submit_or_wait(telemetry_frame(i, 1000 + i, true)));
  ASSERT_TRUE(w->flush(kWait));
  EXPECT_EQ(w->state().values_dropped, 0u);
  expect_whole(path, 300);
}

}  // namespace
}  // namespace satcon
