// The calibration directory: files by satellite name, the table kept while its file is
// unchanged (known from inotify, else from a stat), and paths that are not files refused
// without blocking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/calibration.h"
#include "telemetry/telemetry.h"

namespace satcon {
namespace {

// A calibration line of channel 0 named `name` with value a for every raw byte.
std::string line(const char* name, double a) { return support::cal_line(0, name, a, 0, 0, ""); }

class CalibrationDirTest : public ::testing::Test {
 public:
  CalibrationDirTest() {
    char tmpl[] = "/tmp/satcon-cal-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    dir_ = p ? p : "";
  }
  ~CalibrationDirTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // Writes the file in place (same inode), like an editor that saves over it.
  void write(const char* name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
  }
  // Writes a new file and renames it over the old one: a new inode.
  void replace(const char* name, const std::string& content) const {
    const std::string tmp = path(name) + ".new";
    std::ofstream(tmp, std::ios::binary) << content;
    ASSERT_EQ(std::rename(tmp.c_str(), path(name).c_str()), 0);
  }
  struct timespec mtime(const char* name) const {
    struct stat st;
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return st.st_mtim;
  }
  void set_mtime(const char* name, struct timespec t) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
  ino_t inode(const char* name) const {
    struct stat st;
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return st.st_ino;
  }

  std::string dir_;
};

TEST_F(CalibrationDirTest, LoadsTheSatellitesFileFromItsDirectory) {
  std::string content;
  for (int k = 0; k < 12; ++k) content += support::cal_line(k, "Chan " + std::to_string(k), k, 0.5, 0, "V");
  write("WEBER", content);
  CalibrationDir source(dir_);
  const ChannelTable* got = source.load_calibration(kWeber);
  ASSERT_NE(got, nullptr);
  auto want = std::make_unique<ChannelTable>();
  parse_calibration(content, *want);
  EXPECT_EQ(std::memcmp(got->records, want->records, sizeof got->records), 0);
  EXPECT_EQ(std::memcmp(got->cells, want->cells, sizeof got->cells), 0);
  EXPECT_EQ(got->records[11].loaded, 1);
  EXPECT_EQ(got->records[12].loaded, 0);
  EXPECT_EQ(source.failure(), "");
}

TEST_F(CalibrationDirTest, DefaultAndEmptyDirectoryMeanTheCurrentOne) {
  write("DOVE", line("Here", 1));
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  CalibrationDir by_default, empty("");
  const ChannelTable* a = by_default.load_calibration(kDove);
  const ChannelTable* b = empty.load_calibration(kDove);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a->records[0].name, "Here           ");
  EXPECT_STREQ(b->records[0].name, "Here           ");
}

TEST_F(CalibrationDirTest, LongFileGivesTheSameTableAsTheWholeText) {
  // Lines of 78 characters and CR LF use the most bytes per record; what follows the 80th
  // record must not matter, however long the file.
  std::string content;
  for (int k = 0; k < 200; ++k) {
    std::string l = support::cal_line(k % 100, "Chan", k, 0, 0, "");
    l.pop_back();
    content += l + std::string(77 - l.size(), ' ') + "z\r\n";
  }
  write("LUSAT", content);
  CalibrationDir source(dir_);
  const ChannelTable* got = source.load_calibration(kLusat);
  ASSERT_NE(got, nullptr);
  auto want = std::make_unique<ChannelTable>();
  parse_calibration(content, *want);
  EXPECT_EQ(std::memcmp(got->records, want->records, sizeof got->records), 0);
  EXPECT_EQ(std::memcmp(got->cells, want->cells, sizeof got->cells), 0);
  EXPECT_FLOAT_EQ(got->records[79].a, 79.0f);
}

TEST_F(CalibrationDirTest, UnchangedFileKeepsItsTable) {
  write("DOVE", line("Old", 1));
  CalibrationDir source(dir_);
  ChannelTable* first = source.load_calibration(kDove);
  ASSERT_NE(first, nullptr);
  first->records[0].last_raw = 42;  // what the decoder wrote stays

  // Other bytes of the same size, with size, modification time and inode all as before: only
  // a file that is not read again still shows the old name.
  const struct timespec t = mtime("DOVE");
  const ino_t ino = inode("DOVE");
  write("DOVE", line("New", 2));
  set_mtime("DOVE", t);
  ASSERT_EQ(inode("DOVE"), ino);
  source.take_changes();
  ChannelTable* again = source.load_calibration(kDove);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again->records[0].name, "Old            ");
  EXPECT_EQ(again->records[0].last_raw, 42);
}

TEST_F(CalibrationDirTest, ChangedFileIsReadAgainIntoTheSameTable) {
  const struct {
    const char* what;
    std::function<void(const CalibrationDirTest&, struct timespec)> change;
  } cases[] = {
      {"edited: new modification time, same size",
       [](const CalibrationDirTest& t, struct timespec old) {
         t.write("DOVE", line("New", 2));
         t.set_mtime("DOVE", {old.tv_sec, (old.tv_nsec + 1) % 1000000000});
       }},
      {"edited: new size, same modification time",
       [](const CalibrationDirTest& t, struct timespec old) {
         t.write("DOVE", line("New", 2) + line("Second", 3));
         t.set_mtime("DOVE", old);
       }},
      {"replaced: new inode, same size and modification time",
       [](const CalibrationDirTest& t, struct timespec old) {
         t.replace("DOVE", line("New", 2));
         t.set_mtime("DOVE", old);
       }},
      {"removed and written anew",
       [](const CalibrationDirTest& t, struct timespec) {
         std::filesystem::remove(t.path("DOVE"));
         t.write("DOVE", line("New", 2));
       }},
      {"written through a hard link from another directory",
       [](const CalibrationDirTest& t, struct timespec) {
         const std::string other = t.path("elsewhere");
         std::filesystem::create_directory(other);
         std::filesystem::create_hard_link(t.path("DOVE"), other + "/dove");
         std::ofstream(other + "/dove", std::ios::binary | std::ios::trunc) << line("New", 2);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    write("DOVE", line("Old", 1));
    CalibrationDir source(dir_);
    ChannelTable* first = source.load_calibration(kDove);
    ASSERT_NE(first, nullptr);
    ASSERT_STREQ(first->records[0].name, "Old            ");
    tc.change(*this, mtime("DOVE"));
    source.take_changes();
    ChannelTable* again = source.load_calibration(kDove);
    EXPECT_EQ(again, first);  // the console's pointer stays good: no table is copied or moved
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->records[0].name, "New            ");
    EXPECT_FLOAT_EQ(again->records[0].a, 2.0f);
    EXPECT_EQ(std::string(again->cells[0].field[0], again->cells[0].cell_len[0]), "New              2.000  ");
    EXPECT_EQ(source.failure(), "");
  }
}

TEST_F(CalibrationDirTest, WatchedFileIsLookedAtOnlyAfterAChangeWasTaken) {
  write("DOVE", line("Old", 1));
  CalibrationDir source(dir_);
  if (!source.watching()) GTEST_SKIP() << "no inotify here";
  ASSERT_NE(source.load_calibration(kDove), nullptr);
  // Until its change is taken the file is not looked at: a stat would have seen the new size.
  write("DOVE", line("New", 2) + line("Second", 3));
  EXPECT_STREQ(source.load_calibration(kDove)->records[0].name, "Old            ");
  source.take_changes();
  EXPECT_STREQ(source.load_calibration(kDove)->records[0].name, "New            ");
  // A change to another name, or none at all, leaves it alone.
  write("WEBER", line("Weber", 4));
  write("DOVE.bak", line("Backup", 5));
  source.take_changes();
  source.take_changes();
  EXPECT_STREQ(source.load_calibration(kDove)->records[0].name, "New            ");
}

TEST_F(CalibrationDirTest, LinksThatAWatchCannotFollowAreLookedAtEveryTime) {
  const std::string a = path("a"), b = path("b");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::ofstream(a + "/DOVE", std::ios::binary) << line("InA", 1);
  std::ofstream(b + "/DOVE", std::ios::binary) << line("InB", 2);
  const struct {
    const char* what;
    std::string dir;                 // what the source is given
    std::function<void()> relink;   // points the link at the other file or directory
  } cases[] = {
      {"a directory reached through a link", dir_ + "/cal",
       [&] {
         std::filesystem::remove(path("cal"));
         std::filesystem::create_directory_symlink(b, path("cal"));
       }},
      {"a file that is a link", dir_,
       [&] {
         std::filesystem::remove(path("DOVE"));
         std::filesystem::create_symlink(b + "/DOVE", path("DOVE"));
         // Its target is written and set back, as only a stat of the target can tell.
         std::ofstream(b + "/DOVE", std::ios::binary | std::ios::app) << line("More", 3);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::filesystem::remove_all(path("cal"));
    std::filesystem::remove_all(path("DOVE"));
    std::filesystem::create_directory_symlink(a, path("cal"));
    std::filesystem::create_symlink(a + "/DOVE", path("DOVE"));
    CalibrationDir source(tc.dir);
    ASSERT_NE(source.load_calibration(kDove), nullptr);
    ASSERT_STREQ(source.load_calibration(kDove)->records[0].name, "InA            ");
    tc.relink();
    const ChannelTable* t = source.load_calibration(kDove);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->records[0].name, "InB            ");
  }
}

TEST_F(CalibrationDirTest, DirectoryMovedAwayLeavesTheWatchForAStatEachTime) {
  const std::string cal = path("cal");
  std::filesystem::create_directory(cal);
  std::ofstream(cal + "/DOVE", std::ios::binary) << line("Old", 1);
  CalibrationDir source(cal);
  if (!source.watching()) GTEST_SKIP() << "no inotify here";
  ASSERT_NE(source.load_calibration(kDove), nullptr);
  // The path now names another directory, whose file is of the same size and time.
  const struct timespec t = mtime("cal/DOVE");
  std::filesystem::rename(cal, path("old"));
  std::filesystem::create_directory(cal);
  std::ofstream(cal + "/DOVE", std::ios::binary) << line("New", 2);
  set_mtime("cal/DOVE", t);
  source.take_changes();
  EXPECT_FALSE(source.watching());
  EXPECT_STREQ(source.load_calibration(kDove)->records[0].name, "New            ");
  std::ofstream(cal + "/DOVE", std::ios::binary | std::ios::trunc) << line("Newer", 3) << line("Second", 4);
  EXPECT_STREQ(source.load_calibration(kDove)->records[0].name, "Newer          ");
}

TEST_F(CalibrationDirTest, EachSatelliteKeepsItsOwnTable) {
  write("DOVE", line("Dove", 1));
  write("WEBER", line("Weber", 2));
  CalibrationDir source(dir_);
  ChannelTable* dove = source.load_calibration(kDove);
  ChannelTable* weber = source.load_calibration(kWeber);
  ASSERT_NE(dove, nullptr);
  ASSERT_NE(weber, nullptr);
  EXPECT_NE(dove, weber);
  EXPECT_EQ(source.load_calibration(kDove), dove);
  EXPECT_STREQ(dove->records[0].name, "Dove           ");
  EXPECT_STREQ(weber->records[0].name, "Weber          ");
}

// Opens the FIFO for writing once a reader waits on it, so a load that blocked in open() would
// be let go and the test fail instead of hanging.
void release_fifo_reader(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

TEST_F(CalibrationDirTest, UnusableFilesFailWithTheirReason) {
  const struct {
    const char* what;
    std::function<void(const CalibrationDirTest&)> make;  // turns DOVE into what is tested
    const char* reason;
  } cases[] = {
      {"missing", [](const CalibrationDirTest& t) { std::filesystem::remove(t.path("DOVE")); },
       "No such file or directory"},
      {"FIFO without a writer",
       [](const CalibrationDirTest& t) {
         std::filesystem::remove(t.path("DOVE"));
         ASSERT_EQ(::mkfifo(t.path("DOVE").c_str(), 0600), 0);
       },
       "it is a FIFO, not a file"},
      {"directory",
       [](const CalibrationDirTest& t) {
         std::filesystem::remove(t.path("DOVE"));
         std::filesystem::create_directory(t.path("DOVE"));
       },
       "it is a directory, not a file"},
      {"device",
       [](const CalibrationDirTest& t) {
         std::filesystem::remove(t.path("DOVE"));
         std::filesystem::create_symlink("/dev/null", t.path("DOVE"));
       },
       "it is a character device, not a file"},
  };
  for (const auto& tc : cases) {
    // Before any load, and after the file had been loaded and cached.
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(tc.what) + (cached ? ", after a load" : ", first load"));
      std::filesystem::remove_all(path("DOVE"));
      write("DOVE", line("Old", 1));
      CalibrationDir source(dir_);
      if (cached) {
        ASSERT_NE(source.load_calibration(kDove), nullptr);
      }
      tc.make(*this);
      source.take_changes();

      auto load = std::async(std::launch::async, [&source] { return source.load_calibration(kDove); });
      if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the load blocked";
        release_fifo_reader(path("DOVE"));
      }
      EXPECT_EQ(load.get(), nullptr);
      EXPECT_EQ(source.failure(), "cannot use calibration file " + path("DOVE") + ": " + tc.reason);
    }
  }
  std::filesystem::remove_all(path("DOVE"));
}

TEST_F(CalibrationDirTest, FileBackAfterAFailureIsReadAgain) {
  CalibrationDir source(dir_);
  EXPECT_EQ(source.load_calibration(kPacsat), nullptr);
  write("PACSAT", line("Back", 1));
  source.take_changes();
  const ChannelTable* t = source.load_calibration(kPacsat);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->records[0].name, "Back           ");
}

}  // namespace
}  // namespace satcon
