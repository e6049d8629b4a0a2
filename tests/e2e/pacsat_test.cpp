// The PACSAT broadcasts through the console on a pty: the simulator's lossy passes fed to the
// TNC line, the console killed halfway, then run again with the B view showing the directory
// complete; every file written is the simulator's byte for byte.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "e2e/harness.h"
#include "pacsat_store.h"
#include "sim.h"

namespace satcon::e2e {
namespace {

namespace fs = std::filesystem;

// Feeds bytes to the TNC line on a thread of its own (the console's terminal must be read
// meanwhile) and signals an eventfd when done.
class Feeder {
 public:
  Feeder(TncPty& tnc, std::string bytes) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this, &tnc, b = std::move(bytes)] {
      ok_ = tnc.write(b, std::chrono::seconds(60));
      done_ = true;
      const uint64_t one = 1;
      (void)!::write(fd_, &one, sizeof one);
    });
  }
  ~Feeder() {
    thread_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool done() const { return done_; }
  bool ok() const { return ok_; }

 private:
  int fd_;
  std::atomic<bool> done_{false}, ok_{false};
  std::thread thread_;
};

bool has_file_with(const std::string& dir, const char* ext) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.path().extension() == ext) return true;
  return false;
}

// Every piece file has a hole list written after its last piece: what was heard is on record.
bool holes_after_pieces(const std::string& dir) {
  std::error_code ec;
  bool any = false;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() != ".act") continue;
    any = true;
    fs::path hol = e.path();
    hol.replace_extension(".hol");
    if (!fs::exists(hol, ec) || fs::last_write_time(hol, ec) < fs::last_write_time(e.path(), ec)) return false;
  }
  return any;
}

void prepare(ConsoleRun& r) {
  for (const char* sat : sim::kSatelliteNames)
    ASSERT_TRUE(r.dir().write(sat, read_file(std::string(source_dir()) + "/examples/" + sat).value_or("")));
}

TEST(PacsatConsole, LossyPassesKilledHalfwayCompleteOnTheSecondRunInTheBView) {
  TempDir data;  // XDG_DATA_HOME of both runs
  const std::string folder = data.path() + "/satcon/pacsat";
  std::string stream;
  {
    support::Child sim({sim_binary(), "--fast", "--broadcasts", "--loss", "20", "--frames", "20000", "--seed", "7",
                        "--out", data.file("store.kiss")});
    ASSERT_EQ(sim.wait_exit(), 0);
    stream = read_file(data.file("store.kiss")).value_or("");
  }
  std::size_t cut = stream.size() / 2;
  while (cut + 1 < stream.size() && !(stream[cut] == '\xC0' && stream[cut + 1] == '\xC0')) ++cut;
  ++cut;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + data.path()};

  {
    ConsoleRun r;
    prepare(r);
    ASSERT_TRUE(r.start({"D"}, true, env));
    // The console writes its hole lists at most a second after the pieces, also when the line
    // goes quiet: watch the folders for them, then kill it.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char* sat : sim::kSatelliteNames) {
      fs::create_directories(folder + "/" + sat);
      ASSERT_GE(::inotify_add_watch(watch, (folder + "/" + sat).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    Feeder feed(r.tnc(), stream.substr(0, cut));
    const bool recorded = r.console().wait_until(
        [&] {
          char events[4096];
          while (::read(watch, events, sizeof events) > 0) {
          }
          return feed.done() && holes_after_pieces(folder);
        },
        std::chrono::seconds(60), watch);
    ::close(watch);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(feed.ok());
    ASSERT_TRUE(r.console().signal(SIGKILL));
    r.console().wait_exit();
  }
  EXPECT_TRUE(has_file_with(folder, ".act"));

  ConsoleRun r;
  prepare(r);
  ASSERT_TRUE(r.start({"D"}, true, env));
  ASSERT_TRUE(r.console().send("b"));
  ASSERT_TRUE(r.console().wait_for_text_at(1, 1, "PACSAT broadcast directory"));
  // What the first run left is there at once.
  ASSERT_TRUE(r.console().wait_for_text("partial"));
  Feeder feed(r.tnc(), stream.substr(cut));
  auto complete_rows = [&] {
    int n = 0;
    for (int row = 3; row <= 23; ++row) n += r.screen().row(row).find(" complete ") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(r.console().wait_until([&] { return feed.done() && complete_rows() == 12; }, std::chrono::seconds(60),
                                     feed.fd()))
      << r.screen().dump();
  // Any other key returns to the monitor and its menu line.
  ASSERT_TRUE(r.console().send("x"));
  ASSERT_TRUE(r.console().wait_for_text_at(25, 10, kMenuText));
  ASSERT_TRUE(r.console().send("Q"));
  EXPECT_EQ(r.console().wait_exit(), 0);

  int files = 0;
  for (int sat : {0, 2, 3}) {
    for (const sim::StoreFile& f : sim::demo_store(sat)) {
      char name[16];
      std::snprintf(name, sizeof name, "/%x.dl", f.number);
      const auto got = read_file(folder + "/" + sim::kSatelliteNames[sat] + name);
      ASSERT_TRUE(got.has_value()) << name;
      EXPECT_EQ(*got, std::string(f.bytes.begin(), f.bytes.end())) << name;
      ++files;
    }
  }
  EXPECT_EQ(files, 12);
  EXPECT_FALSE(has_file_with(folder, ".act"));
}

}  // namespace
}  // namespace satcon::e2e
