// The PACSAT collector through the real binaries: the simulator broadcasting its store with a
// fifth of its frames lost, over many passes, into satcon-decode --pacsat-dir, killed halfway
// and run again.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decode_support.h"
#include "e2e/harness.h"
#include "pacsat_store.h"
#include "sim.h"
#include "support/process.h"

namespace satcon {
namespace {

namespace fs = std::filesystem;

std::string dl_name(uint32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "%x.dl", number);
  return name;
}

// Every complete file in `dir` is byte for byte the simulator's; gives how many there are.
int check_complete_files(const std::string& dir) {
  int complete = 0;
  for (int sat : {0, 2, 3}) {
    for (const sim::StoreFile& f : sim::demo_store(sat)) {
      const std::string path = dir + "/" + sim::kSatelliteNames[sat] + "/" + dl_name(f.number);
      if (!fs::exists(path)) continue;
      ++complete;
      EXPECT_EQ(e2e::read_file(path), std::string(f.bytes.begin(), f.bytes.end())) << path;
    }
  }
  // Nothing but the satellites' folders and files named by number.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      EXPECT_TRUE(name == "PACSAT" || name == "DOVE" || name == "WEBER" || name == "LUSAT") << name;
    } else {
      EXPECT_NE(name.find_first_not_of("0123456789abcdef"), 0u) << name;
    }
  }
  return complete;
}

// What a run has on record in `dir`: each hole list's text and each complete file's name, by
// path below it. Both are written by a rename, so a read sees a whole one.
std::map<std::string, std::string> on_record(const std::string& dir) {
  std::map<std::string, std::string> record;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const fs::path ext = e.path().extension();
    if (ext != ".hol" && ext != ".dl") continue;
    record[e.path().string().substr(dir.size())] = ext == ".hol" ? e2e::read_file(e.path()).value_or("") : "";
  }
  return record;
}

TEST(PacsatEndToEnd, LossyPassesKilledHalfwayCompleteOnTheSecondRun) {
  e2e::TempDir dir;
  const std::string capture = dir.file("store.kiss");
  {
    support::Child sim({e2e::sim_binary(), "--fast", "--broadcasts", "--loss", "20", "--frames", "20000", "--seed",
                        "7", "--out", capture});
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(sim.wait_exit(), 0);
  }
  const std::string stream = e2e::read_file(capture).value_or("");
  ASSERT_GT(stream.size(), 100000u);
  // Cut between two frames, near the middle.
  std::size_t cut = stream.size() / 2;
  while (cut + 1 < stream.size() && !(stream[cut] == '\xC0' && stream[cut + 1] == '\xC0')) ++cut;
  ++cut;
  const std::string folder = dir.file("dl");

  // What a run over the first half from a file, to its end, has on record.
  support::ChildOptions o;
  o.discard_stderr = true;
  dir.write("first.kiss", stream.substr(0, cut));
  {
    support::Child whole({SATCON_DECODE_BINARY, "--quiet", "--format", "none", "--pacsat-dir", dir.file("whole"),
                          dir.file("first.kiss")}, o);
    ASSERT_TRUE(whole.started());
    whole.close_input();
    ASSERT_EQ(whole.wait_exit(), 0);
  }
  const auto first_half_record = on_record(dir.file("whole"));
  ASSERT_FALSE(first_half_record.empty());

  // First run: from a pipe that then pauses, as a live line does; killed once every piece of
  // the first half is on record (the pause brings the hole lists at once). The bytes being in
  // the pipe, or hole lists newer than their pieces, would not do: it may still be reading.
  for (const char* sat : sim::kSatelliteNames) fs::create_directories(folder + "/" + sat);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* sat : sim::kSatelliteNames)
    ASSERT_GE(::inotify_add_watch(watch, (folder + "/" + sat).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  {
    support::Child decode({SATCON_DECODE_BINARY, "--quiet", "--format", "none", "--pacsat-dir", folder}, o);
    ASSERT_TRUE(decode.started());
    ASSERT_TRUE(decode.write_input(std::string_view(stream).substr(0, cut)));
    const bool recorded = decode.wait_output_until(
        [&](const std::string&) {
          char events[4096];
          while (::read(watch, events, sizeof events) > 0) {
          }
          return on_record(folder) == first_half_record;
        },
        e2e::kTimeout, watch);
    ::close(watch);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(decode.signal(SIGKILL));
    decode.wait_exit();
  }
  const int after_first = check_complete_files(folder);
  EXPECT_LT(after_first, 12) << "the first half should leave the long files partial";

  // Second run: the rest, from the capture file; the pieces of the first run complete the files.
  dir.write("rest.kiss", stream.substr(cut));
  support::Child decode({SATCON_DECODE_BINARY, "--quiet", "--format", "none", "--pacsat-dir", folder,
                         dir.file("rest.kiss")}, o);
  ASSERT_TRUE(decode.started());
  decode.close_input();
  EXPECT_EQ(decode.wait_exit(), 0);
  EXPECT_EQ(check_complete_files(folder), 12);
  // Nothing partial is left over.
  for (const auto& e : fs::recursive_directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".act") << e.path();

  // The rest alone, in a fresh folder, does not complete them all: the first run's pieces counted.
  support::Child alone({SATCON_DECODE_BINARY, "--quiet", "--format", "none", "--pacsat-dir", dir.file("alone"),
                        dir.file("rest.kiss")}, o);
  ASSERT_TRUE(alone.started());
  alone.close_input();
  EXPECT_EQ(alone.wait_exit(), 0);
  EXPECT_LT(check_complete_files(dir.file("alone")), 12);
}

TEST(PacsatEndToEnd, JsonCarriesTheBroadcastFieldsAndTheArchiveListsTheDirectory) {
  e2e::TempDir dir;
  const std::string capture = dir.file("s.kiss");
  {
    support::Child sim({e2e::sim_binary(), "--fast", "--broadcasts", "--frames", "3000", "--sats", "WEBER", "--out",
                        capture});
    ASSERT_EQ(sim.wait_exit(), 0);
  }
  support::ChildOptions o;
  o.discard_stderr = true;
  o.discard_stderr = false;
  support::Child decode({SATCON_DECODE_BINARY, "--format", "json", "--archive", dir.file("a.sqlite"),
                         "--pacsat-dir", dir.file("dl"), capture}, o);
  decode.close_input();
  ASSERT_EQ(decode.wait_exit(), 0) << decode.output().substr(decode.output().size() - 2000);
  o.discard_stderr = true;
  const std::string out = decode.output();
  EXPECT_NE(out.find("\"pacsat\":{\"kind\":\"file\",\"flags\":"), std::string::npos);
  EXPECT_NE(out.find("\"pacsat\":{\"kind\":\"directory\","), std::string::npos);
  EXPECT_NE(out.find("\"file_number\":12289,"), std::string::npos);  // 3001h

  support::Child csv({SATCON_DECODE_BINARY, "--format", "csv", capture}, o);
  csv.close_input();
  ASSERT_EQ(csv.wait_exit(), 0);
  EXPECT_NE(csv.output().find(",WEBER,pacsat_file.offset,,"), std::string::npos);
  EXPECT_NE(csv.output().find(",WEBER,pacsat_dir.t_new,,946685800,946685800,\r\n"), std::string::npos);

  support::Child list({SATCON_DECODE_BINARY, "--archive", dir.file("a.sqlite"), "--pacsat-list", "--format", "json"}, o);
  list.close_input();
  ASSERT_EQ(list.wait_exit(), 0);
  const std::string rows = list.output();
  EXPECT_NE(rows.find("{\"satellite\":\"WEBER\",\"file_number\":12290,\"name\":\"KEPS\","), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"title\":\"Keplerian elements\""), std::string::npos);
  EXPECT_NE(rows.find("\"state\":\"complete\""), std::string::npos);
  support::Child text({SATCON_DECODE_BINARY, "--archive", dir.file("a.sqlite"), "--pacsat-list"}, o);
  text.close_input();
  ASSERT_EQ(text.wait_exit(), 0);
  EXPECT_NE(text.output().find("WEBER      3002 KEPS              225      225 complete  Keplerian elements\n"),
            std::string::npos)
      << text.output();

  support::Child bad({SATCON_DECODE_BINARY, "--pacsat-list"}, o);
  bad.close_input();
  EXPECT_EQ(bad.wait_exit(), 2);
}

}  // namespace
}  // namespace satcon
