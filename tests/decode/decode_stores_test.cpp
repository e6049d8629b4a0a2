// satcon-decode's archive, charts and forwarding through the real binary: the archive's rows
// against the JSON of the same run, re-import, an archive that cannot be written, a live line;
// --chart against the chart drawn in-process; SiDS against a server on 127.0.0.1; bad options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "chart/chart.h"
#include "cp437/cp437.h"
#include "decode_support.h"
#include "interop/peer.h"
#include "kiss/kiss.h"
#include "sim.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sids_server.h"

namespace satcon {
namespace {

using nlohmann::ordered_json;
using support::TempDir;
using test::read_file;
using test::source_path;
using Bytes = std::vector<uint8_t>;

// ---- Helpers ----

// One column of a row as SQLite gave it.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text or blob
};
using Row = std::vector<Cell>;

// Every row of a query on the file, opened read-only; a failure fails the test.
std::vector<Row> query(const std::string& path, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        Cell x;
        x.type = sqlite3_column_type(st, c);
        x.i = sqlite3_column_int64(st, c);
        x.d = sqlite3_column_double(st, c);
        if (x.type == SQLITE_TEXT || x.type == SQLITE_BLOB) {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
          x.s.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        }
        r.push_back(std::move(x));
      }
      rows.push_back(std::move(r));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

int64_t count(const std::string& path, const std::string& table) {
  const std::vector<Row> r = query(path, "SELECT count(*) FROM " + table);
  return r.empty() ? -1 : r[0][0].i;
}

// The frames of a capture with their recorded times, deframed here on their own.
struct CaptureFrame {
  Bytes bytes;
  int64_t time_ms;
};
std::vector<CaptureFrame> frames_of(const std::string& capture) {
  std::vector<CaptureFrame> out;
  CaptureReader reader(reinterpret_cast<const uint8_t*>(capture.data()), capture.size());
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;)
    out.push_back({Bytes(buffer.bytes, buffer.bytes + len), reader.frame_time_ms()});
  return out;
}

// "1989-02-14T06:07:08.250Z" in ms since 1970.
int64_t iso_ms(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

std::string iso(int64_t ms) {
  char buf[25];
  return format_iso_time(ms, buf) ? std::string(buf) : std::string();
}

std::string upper_hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The satellite a frame comes from by its source address, as forwarding decides it; "" for
// another station.
std::string source_satellite(const Bytes& f) {
  if (f.size() < 14) return "";
  std::string call;
  for (int i = 7; i < 13; ++i) call += static_cast<char>(f[static_cast<std::size_t>(i)] >> 1);
  while (!call.empty() && call.back() == ' ') call.pop_back();
  for (const char* s : sim::kSatelliteNames)
    if (call == s) return call;
  return "";
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How many values a capture brings to the archive, by the decoder in-process.
uint64_t archived_values(const std::string& capture) {
  FixedClock clock;
  StringSink sink;
  OutputBuffer out(sink);
  CalibrationDir calibration(source_path("examples"));
  Decoder decoder(OutputFormat::none, calibration, clock, out, nullptr);
  uint64_t n = 0;
  decoder.archive_to([&n](const ArchivedFrame& f) { n += f.values.size(); });
  CaptureReader reader(reinterpret_cast<const uint8_t*>(capture.data()), capture.size());
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;) decoder.frame(buffer, len, reader.frame_time_ms(), true);
  return n;
}

std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  std::optional<int> status;
  std::string out, err;
};

// A temporary directory that is also the home and state directory of the runs.
class DecodeStores : public ::testing::Test {
 protected:
  DecodeStores() {
    env_ = support::sanitizer_env();
    env_.push_back("HOME=" + dir_.path());
    env_.push_back("XDG_STATE_HOME=" + dir_.file("state"));
  }

  std::string db() const { return dir_.file("db.sqlite"); }
  std::string examples() const { return source_path("examples"); }
  std::string stamped() const { return source_path("examples/pass-timestamps.kiss"); }
  std::string default_queue() const { return dir_.file("state/satcon/sids-queue.sqlite"); }

  // satcon-decode with these arguments, standard output and error apart, no input.
  Result decode(const std::vector<std::string>& args) {
    std::string cmd = "exec " + sh_quote(SATCON_DECODE_BINARY);
    for (const std::string& a : args) cmd += " " + sh_quote(a);
    cmd += " </dev/null 2>" + sh_quote(dir_.file("stderr.txt"));
    support::ChildOptions o;
    o.env = env_;
    support::Child child({"/bin/sh", "-c", cmd}, o);
    Result r;
    if (!child.started()) return r;
    child.close_input();
    r.status = child.wait_exit(std::chrono::seconds(60));
    r.out = child.output();
    r.err = dir_.read("stderr.txt");
    return r;
  }

  // Options that run satcon-decode on its standard input, both outputs on the child's output.
  support::ChildOptions child_options() const {
    support::ChildOptions o;
    o.env = env_;
    return o;
  }

  TempDir dir_;
  std::vector<std::string> env_;
};

// ---- The archive ----

TEST_F(DecodeStores, ArchiveRowsAgreeFieldByFieldWithTheJsonOfTheSameRun) {
  const Result r = decode({"--format", "json", "--archive", db(), "--cal-dir", examples(), stamped()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<CaptureFrame> raw = frames_of(read_file(stamped()));
  const std::vector<Row> frames =
      query(db(), "SELECT id, time_ms, recorded, satellite, source, destination, kind, bytes FROM frames ORDER BY id");
  const std::vector<Row> values =
      query(db(), "SELECT frame, key, name, raw, value, units FROM frame_values ORDER BY frame, seq");
  std::size_t fi = 0, vi = 0;
  const std::vector<std::string> json_lines = lines_of(r.out);
  ASSERT_EQ(json_lines.size(), raw.size());
  for (std::size_t n = 0; n < json_lines.size(); ++n) {
    const ordered_json j = ordered_json::parse(json_lines[n]);
    const bool telemetry = j.contains("channels"), status = j.contains("status");
    if (!telemetry && !status) continue;
    SCOPED_TRACE("frame " + std::to_string(n) + ": " + json_lines[n].substr(0, 120));
    ASSERT_LT(fi, frames.size());
    const Row& f = frames[fi++];
    EXPECT_EQ(f[1].i, iso_ms(j.at("time")));
    EXPECT_EQ(f[1].i, raw[n].time_ms);
    EXPECT_EQ(f[2].i, 1);
    EXPECT_EQ(f[3].s, j.at("satellite"));
    EXPECT_EQ(f[4].s, j.at("source"));
    EXPECT_EQ(f[5].s, j.at("destination"));
    EXPECT_EQ(f[6].s, telemetry ? "telemetry" : "status");
    EXPECT_EQ(f[7].type, SQLITE_BLOB);
    EXPECT_EQ(f[7].s, std::string(raw[n].bytes.begin(), raw[n].bytes.end()));
    // The frame's values, in frame order.
    auto next_value = [&]() -> const Row* {
      return vi < values.size() && values[vi][0].i == f[0].i ? &values[vi++] : nullptr;
    };
    if (telemetry) {
      for (const ordered_json& ch : j.at("channels")) {
        const Row* v = next_value();
        ASSERT_NE(v, nullptr) << ch.dump();
        EXPECT_EQ((*v)[1].type, SQLITE_INTEGER);
        EXPECT_EQ((*v)[1].i, ch.at("channel").get<int64_t>());
        // The archive keeps the calibration file's bytes; JSON shows them as the screen does.
        EXPECT_EQ(cp437_to_utf8((*v)[2].s), ch.at("name").is_null() ? "" : ch.at("name").get<std::string>());
        EXPECT_EQ((*v)[3].i, ch.at("raw").get<int64_t>());
        if (ch.at("value").is_null()) {
          EXPECT_EQ((*v)[4].type, SQLITE_NULL);
        } else {
          EXPECT_EQ(static_cast<float>((*v)[4].d), ch.at("value").get<float>());
        }
        EXPECT_EQ(cp437_to_utf8((*v)[5].s), ch.at("units").is_null() ? "" : ch.at("units").get<std::string>());
      }
    } else {
      ASSERT_FALSE(j.at("status").empty());
      for (const auto& [name, value] : j.at("status").items()) {
        const Row* v = next_value();
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ((*v)[1].type, SQLITE_TEXT);
        EXPECT_EQ((*v)[1].s, name);
        EXPECT_EQ((*v)[3].i, value.get<int64_t>());
        EXPECT_EQ((*v)[4].d, value.get<double>());
        EXPECT_EQ((*v)[5].s, "");
      }
    }
    EXPECT_EQ(next_value(), nullptr) << "the archive has more values for this frame than the JSON";
  }
  EXPECT_EQ(fi, frames.size());
  EXPECT_EQ(vi, values.size());
  // The example pass has telemetry and status of all four satellites.
  EXPECT_GT(fi, 100u);
  EXPECT_EQ(query(db(), "SELECT count(DISTINCT satellite) FROM frames")[0][0].i, 4);
  EXPECT_EQ(r.err, "satcon-decode: archive: " + std::to_string(fi) + " frames and " + std::to_string(vi) +
                       " values written, 0 duplicate frames skipped, 0 values lost\n");
}

TEST_F(DecodeStores, TheSameTimeStampedCaptureImportedTwiceAddsNothingTheSecondTime) {
  const Result first = decode({"--format", "none", "--archive", db(), "--cal-dir", examples(), stamped()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  const int64_t frames = count(db(), "frames"), values = count(db(), "frame_values");
  const int64_t runs = count(db(), "samples"), channels = count(db(), "channels");
  ASSERT_GT(frames, 0);
  EXPECT_EQ(first.err, "satcon-decode: archive: " + std::to_string(frames) + " frames and " + std::to_string(values) +
                           " values written, 0 duplicate frames skipped, 0 values lost\n");

  const Result again = decode({"--format", "none", "--archive", db(), "--cal-dir", examples(), stamped()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "satcon-decode: archive: 0 frames and 0 values written, " + std::to_string(frames) +
                           " duplicate frames skipped, 0 values lost\n");
  EXPECT_EQ(count(db(), "frames"), frames);
  EXPECT_EQ(count(db(), "frame_values"), values);
  EXPECT_EQ(count(db(), "samples"), runs);
  EXPECT_EQ(count(db(), "channels"), channels);
}

TEST_F(DecodeStores, AnArchiveThatCannotBeWrittenIsToldOnceAndItsValuesCountAsLost) {
  ASSERT_TRUE(dir_.write("db.sqlite", std::string(8192, 'x')));
  const std::string capture = read_file(stamped());
  support::Child c({SATCON_DECODE_BINARY, "--format", "none", "--archive", db(), "--cal-dir", examples(), "-"},
                   child_options());
  ASSERT_TRUE(c.started());
  // Standard input is looked at frame by frame: frames keep coming until the failure is told.
  int sent = 0;
  bool told = false;
  for (; sent < 50 && !told; ++sent) {
    ASSERT_TRUE(c.write_input(capture));
    told = c.wait_for_output("satcon-decode: archive: ", std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(told);
  // More frames change the counts, which is no news.
  for (int i = 0; i < 3; ++i, ++sent) ASSERT_TRUE(c.write_input(capture));
  c.close_input();
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(30)), 1);
  const std::vector<std::string> lines = lines_of(c.output());
  ASSERT_EQ(lines.size(), 2u) << c.output();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("satcon-decode: archive: not an SQLite file, [0-9]+ values waiting")))
      << lines[0];
  EXPECT_EQ(lines[1], "satcon-decode: archive: 0 frames and 0 values written, 0 duplicate frames skipped, " +
                          std::to_string(archived_values(capture) * static_cast<uint64_t>(sent)) +
                          " values lost (not an SQLite file)");
  EXPECT_EQ(read_file(db()), std::string(8192, 'x'));
}

// Another program's exclusive lock on the archive, held by the test for as long as it wants.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK || sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot lock " << path << ": " << sqlite3_errmsg(db_);
  }
  ~HeldLock() { release(); }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr auto kLockTold = std::chrono::seconds(30);  // told after the 5 s a lock is waited for

// The last line of a run's output.
std::string last_line(const std::string& out) {
  const std::vector<std::string> l = lines_of(out);
  return l.empty() ? "" : l.back();
}

// A bulk import meets a lock: it says so after 5 s, waits (its queue far too small for the
// capture) and loses nothing once the lock is gone.
TEST_F(DecodeStores, ABulkImportWaitsForAnotherProgramsLockAndLosesNothing) {
  HeldLock lock(db());
  support::ChildOptions o = child_options();
  o.reader_thread = true;
  support::Child c({SATCON_DECODE_BINARY, "--format", "none", "--archive", db(), "--archive-queue", "50", "--cal-dir",
                    examples(), stamped()},
                   o);
  ASSERT_TRUE(c.started());
  c.close_input();
  ASSERT_TRUE(c.wait_for_output("satcon-decode: archive: locked by another program", kLockTold)) << c.output();
  lock.release();
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(60)), 0) << c.output();
  const uint64_t values = archived_values(read_file(stamped()));
  EXPECT_EQ(count(db(), "frame_values"), static_cast<int64_t>(values));
  EXPECT_TRUE(last_line(c.output()).ends_with(" values written, 0 duplicate frames skipped, 0 values lost")) << c.output();
}

// Two imports open a new archive at once, the second while the first is between its two schema
// checks (held there by the test's hook): both get all their values in, neither mistakes the
// other's new schema for another program's tables.
TEST_F(DecodeStores, TwoImportsOpeningANewArchiveAtOnceBothGetThere) {
  const std::string fifo = dir_.file("pause");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int paused = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(paused, 0);
  support::ChildOptions o = child_options();
  o.reader_thread = true;
  support::ChildOptions first_options = o;
  first_options.env.push_back("SATCON_TEST_SCHEMA_PAUSE=" + fifo);
  const std::string untimed = source_path("examples/pass.kiss");
  support::Child first({SATCON_DECODE_BINARY, "--format", "none", "--archive", db(), "--cal-dir", examples(), stamped()},
                       first_options);
  ASSERT_TRUE(first.started());
  first.close_input();
  pollfd p{paused, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the first import never reached its schema check: " << first.output();

  support::Child second({SATCON_DECODE_BINARY, "--format", "none", "--archive", db(), "--cal-dir", examples(), untimed}, o);
  ASSERT_TRUE(second.started());
  second.close_input();
  // The first one's check holds the file: the second waits for it rather than giving up.
  EXPECT_TRUE(second.wait_for_output("satcon-decode: archive: locked by another program", kLockTold)) << second.output();
  ::close(paused);
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.output();
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0) << second.output();
  EXPECT_EQ(first.output().find("other tables"), std::string::npos) << first.output();
  const uint64_t values = archived_values(read_file(stamped())) + archived_values(read_file(untimed));
  EXPECT_EQ(count(db(), "frame_values"), static_cast<int64_t>(values));
}

// SIGINT or SIGTERM during an import (held up here by a lock, so it is surely in the middle):
// the reading stops, what was decoded is committed, the summary is printed, 128 + the signal.
void stop_an_import(const std::string& db, const std::string& capture_path, int sig,
                    const std::vector<std::string>& env) {
  HeldLock lock(db);
  support::ChildOptions o;
  o.env = env;
  o.reader_thread = true;
  support::Child c({SATCON_DECODE_BINARY, "--format", "none", "--archive", db, "--archive-queue", "50", "--cal-dir",
                    source_path("examples"),
                    capture_path},
                   o);
  ASSERT_TRUE(c.started());
  c.close_input();
  ASSERT_TRUE(c.wait_for_output("satcon-decode: archive: locked by another program", kLockTold)) << c.output();
  ASSERT_TRUE(c.signal(sig));
  ASSERT_TRUE(c.wait_for_output(sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM")) << c.output();
  lock.release();
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(60)), 128 + sig) << c.output();
  const std::string summary = last_line(c.output());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(summary, m, std::regex("satcon-decode: archive: ([0-9]+) frames and ([0-9]+) values "
                                                      "written, 0 duplicate frames skipped, 0 values lost")))
      << c.output();
  const int64_t written = std::stoll(m[2].str());
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int64_t>(archived_values(read_file(capture_path)))) << "the rest is not read";
  EXPECT_EQ(count(db, "frame_values"), written);
}

TEST_F(DecodeStores, SigintDuringAnImportCommitsWhatWasDecodedAndSummarises) {
  stop_an_import(db(), stamped(), SIGINT, env_);
}

TEST_F(DecodeStores, SigtermDuringAnImportCommitsWhatWasDecodedAndSummarises) {
  stop_an_import(db(), stamped(), SIGTERM, env_);
}

// SIGINT while an import reads a pipe: the frames offered to SiDS so far stay queued for the
// next run, and the summary says how many.
TEST_F(DecodeStores, SigintDuringAnImportKeepsWhatSidsWasOffered) {
  support::DownPort down;
  ASSERT_GT(down.port(), 0);
  support::ChildOptions o = child_options();
  o.reader_thread = true;
  support::Child c({SATCON_DECODE_BINARY, "--format", "none", "--sids", down.url(), "--callsign", "PE1ABC", "--lat", "1",
                    "--lon", "2", "--cal-dir", examples(), "-"},
                   o);
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.write_input(read_file(source_path("examples/pass.kiss"))));
  // Said as the first frame is offered; the input stays open, so the run would go on.
  ASSERT_TRUE(c.wait_for_output("warning: frames without a recorded time")) << c.output();
  ASSERT_TRUE(c.signal(SIGINT));
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(60)), 130) << c.output();
  std::smatch m;
  const std::string out = c.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("SiDS: 0 frames sent, ([0-9]+) waiting, 0 refused"))) << out;
  EXPECT_GT(std::stoll(m[1].str()), 0);
  EXPECT_EQ(count(default_queue(), "sids_queue"), std::stoll(m[1].str()));
}

// A closed output (| head) ends the output; the import goes on to the end of the capture.
TEST_F(DecodeStores, AClosedOutputDoesNotEndTheImport) {
  std::string cmd = "exec " + sh_quote(SATCON_DECODE_BINARY) + " --format json --archive " + sh_quote(db()) +
                    " --cal-dir " + sh_quote(examples()) + " " + sh_quote(stamped()) + " 2>" +
                    sh_quote(dir_.file("stderr.txt")) + " | head -1";
  support::ChildOptions o = child_options();
  support::Child c({"/bin/bash", "-o", "pipefail", "-c", cmd}, o);
  ASSERT_TRUE(c.started());
  c.close_input();
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(60)), 0) << dir_.read("stderr.txt");
  EXPECT_EQ(lines_of(c.output()).size(), 1u);
  EXPECT_EQ(count(db(), "frame_values"), static_cast<int64_t>(archived_values(read_file(stamped()))))
      << dir_.read("stderr.txt");
}

TEST_F(DecodeStores, ALiveLineIsArchivedBesideTheOutputWithTheTimesOfReception) {
  interop::KissServer tnc;
  ASSERT_TRUE(tnc.listening());
  support::ChildOptions o = child_options();
  o.reader_thread = true;
  support::Child c({SATCON_DECODE_BINARY, "--format", "json", "--archive", db(), "--cal-dir", examples(),
                    "--kiss-tcp", "127.0.0.1:" + std::to_string(tnc.port())},
                   o);
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(tnc.accept_client());
  const int64_t before = SystemClock().now_ms();
  // The example pass without its timestamp frames.
  const std::vector<CaptureFrame> frames = frames_of(read_file(stamped()));
  std::vector<uint8_t> stream;
  for (const CaptureFrame& f : frames) kiss_encode(f.bytes.data(), f.bytes.size(), kKissData, stream);
  ASSERT_TRUE(tnc.send(std::string(stream.begin(), stream.end())));
  ASSERT_TRUE(c.wait_output_until(
      [&](const std::string& out) { return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) == frames.size(); }))
      << c.output();
  ASSERT_TRUE(c.signal(SIGTERM));
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(30)), 0);
  const int64_t after = SystemClock().now_ms();

  std::vector<std::string> lines = lines_of(c.output());
  ASSERT_EQ(lines.size(), frames.size() + 1);
  const std::string summary = lines.back();
  lines.pop_back();
  int64_t decoded = 0;
  for (const std::string& line : lines) {
    const ordered_json j = ordered_json::parse(line);
    decoded += j.contains("channels") || j.contains("status");
  }
  const std::vector<Row> stored = query(db(), "SELECT min(time_ms), max(time_ms), count(*), sum(recorded) FROM frames");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][2].i, decoded);
  EXPECT_GE(stored[0][0].i, before);
  EXPECT_LE(stored[0][1].i, after);
  EXPECT_EQ(stored[0][3].i, 0);
  EXPECT_EQ(summary, "satcon-decode: archive: " + std::to_string(decoded) + " frames and " +
                         std::to_string(count(db(), "frame_values")) +
                         " values written, 0 duplicate frames skipped, 0 values lost");
}

// ---- --chart ----

// An archive of DOVE telemetry made in-process: channel 2 "Battery V" over two passes two
// hours apart (a ramp, then a step), channel 3 "Bat Current" in the second, and channel 4 with
// raw values only. The values are exact in a float and in short decimals, as the archive keeps
// them.
class DecodeChart : public DecodeStores {
 protected:
  void SetUp() override {
    const int64_t t0 = 1766311200000;  // 2025-12-21 10:00:00 UTC
    auto writer = ArchiveWriter::open(db());
    for (int i = 0; i < 60; ++i) {
      const bool second = i >= 30;
      const int64_t t = t0 + (second ? 2 * 3600 * 1000 : 0) + (i % 30) * 2000;
      const double battery = second ? (i < 45 ? 12.0 : 13.5) : 11.0 + 0.25 * i;
      ArchivedFrame f;
      f.time_ms = t;
      f.time_recorded = true;
      set_archive_text(f.satellite, "DOVE");
      const Bytes bytes(40, static_cast<uint8_t>(i));
      set_archived_bytes(f, bytes.data(), static_cast<int>(bytes.size()));
      add_channel_value(f, 2, "Battery V", static_cast<unsigned>(i), true, static_cast<float>(battery), "V");
      if (second) add_channel_value(f, 3, "Bat Current", static_cast<unsigned>(i), true, 0.5f * static_cast<float>(i), "A");
      add_channel_value(f, 4, "", static_cast<unsigned>(i), false, 0, "");
      battery_.push_back({t, battery});
      ASSERT_TRUE(writer->submit_or_wait(std::move(f)));
    }
    EXPECT_TRUE(writer->close(std::chrono::seconds(5)));
    const ArchiveState st = writer->state();
    ASSERT_TRUE(st.ok) << st.reason;
    ASSERT_EQ(st.frames_written, 60u);
  }

  // The chart the console draws for channel 2 in window w, as the binary prints it.
  std::string expected_battery(ChartWindow w) const {
    const ChartSeries s{"DOVE", 2, "Battery V", "V", battery_};
    std::string out;
    for (const std::string& line : chart_text(s, w)) out += line + "\n";
    return out;
  }

  Result chart(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--archive", db()};
    args.insert(args.end(), more.begin(), more.end());
    return decode(args);
  }

  std::vector<ChartPoint> battery_;
};

TEST_F(DecodeChart, PrintsTheChartTheConsoleDrawsOfTheArchivedSeries) {
  const Result last = chart({"--chart", "2", "--satellite", "DOVE"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(last.out, expected_battery(ChartWindow::last_pass));
  const std::vector<std::string> lines = lines_of(last.out);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0].rfind("DOVE  channel 2 (02h)  Battery V (V)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 17), "window: last pass");
  EXPECT_EQ(lines[23].substr(lines[23].size() - 4), " UTC");
  // The last pass is the step from 12 to 13.5 alone.
  EXPECT_NE(lines[1].find("13.50 V"), std::string::npos) << lines[1];
  EXPECT_NE(lines[21].find("12.00 V"), std::string::npos) << lines[21];
  EXPECT_NE(lines[23].find("2025-12-21 12:00"), std::string::npos) << lines[23];

  // Every window, as the console names and draws it.
  const std::pair<const char*, ChartWindow> windows[] = {{"all", ChartWindow::all},
                                                         {"6h", ChartWindow::six_hours},
                                                         {"day", ChartWindow::day},
                                                         {"week", ChartWindow::week},
                                                         {"last-pass", ChartWindow::last_pass}};
  for (const auto& [name, w] : windows) {
    SCOPED_TRACE(name);
    const Result r = chart({"--chart", "2", "--satellite", "DOVE", "--window", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_battery(w));
    EXPECT_NE(lines_of(r.out).at(0).find(std::string("window: ") + window_name(w)), std::string::npos);
  }
  EXPECT_NE(expected_battery(ChartWindow::all), expected_battery(ChartWindow::last_pass));
}

TEST_F(DecodeChart, TheLastPassStartsAtThePredictedAosTheArchiveKeeps) {
  // A pass predicted to rise 30 s after the second run of values began (and one of another
  // satellite at the same time, which does not count).
  const int64_t aos = 1766311200000 + 2 * 3600 * 1000 + 30000;
  ArchivedPass dove{"DOVE", 20440, aos, aos + 300000, aos + 600000, 10, 90, 170, 45};
  ArchivedPass weber = dove;
  weber.satellite = "WEBER";
  weber.aos_ms = aos - 3600 * 1000;
  std::string error;
  ASSERT_TRUE(save_passes(db(), "DOVE", aos - 86400000, aos + 86400000, {dove}, 1000, error)) << error;
  ASSERT_TRUE(save_passes(db(), "WEBER", aos - 86400000, aos + 86400000, {weber}, 1000, error)) << error;
  const Result r = chart({"--chart", "2", "--satellite", "DOVE"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<TimeRange> passes = {{dove.aos_ms, dove.los_ms}};
  const ChartSeries s{"DOVE", 2, "Battery V", "V", battery_, passes};
  std::string want;
  for (const std::string& line : chart_text(s, ChartWindow::last_pass)) want += line + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.out, expected_battery(ChartWindow::last_pass));
  EXPECT_NE(lines_of(r.out).at(23).find("span 0m 28s"), std::string::npos) << lines_of(r.out).at(23);
}

TEST_F(DecodeChart, TheChannelIsNamedAsTheConsolesGTakesIt) {
  const std::string want = expected_battery(ChartWindow::last_pass);
  // Numbers, hexadecimal as calibration files write them, the start of a name in any case
  // (the first in channel order), and the satellite in any case.
  for (const char* answer : {"2", "02h", "2H", "0x02", "bat", "BATTERY", "Battery V"}) {
    SCOPED_TRACE(answer);
    const Result r = chart({"--chart", answer, "--satellite", "dove"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
  const Result current = chart({"--chart", "bat c", "--satellite", "DOVE"});
  EXPECT_EQ(lines_of(current.out).at(0).rfind("DOVE  channel 3 (03h)  Bat Current (A)", 0), 0u) << current.out;
  // A channel stored with raw values only has a chart with nothing to draw.
  const Result raw_only = chart({"--chart", "4", "--satellite", "DOVE"});
  EXPECT_EQ(raw_only.status, 0);
  EXPECT_NE(raw_only.out.find("no values"), std::string::npos) << raw_only.out;
}

TEST_F(DecodeChart, WhatTheArchiveDoesNotHoldIsOneLineAndStatusOne) {
  ASSERT_TRUE(dir_.write("junk.sqlite", std::string(4096, 'j')));
  struct Case {
    std::vector<std::string> args;
    const char* line;  // the whole of standard error
  };
  const std::string path = db();
  const Case cases[] = {
      {{"--archive", path, "--chart", "35", "--satellite", "DOVE"},
       "satcon-decode: the archive {db} holds no channel \"35\" of DOVE"},
      {{"--archive", path, "--chart", "volts", "--satellite", "DOVE"},
       "satcon-decode: the archive {db} holds no channel \"volts\" of DOVE"},
      {{"--archive", path, "--chart", "2", "--satellite", "PACSAT"},
       "satcon-decode: the archive {db} holds no telemetry of PACSAT"},
      {{"--archive", path, "--chart", "2", "--satellite", "AO7"},
       "satcon-decode: there is no satellite AO7 (PACSAT, DOVE, WEBER or LUSAT)"},
      {{"--archive", dir_.file("none.sqlite"), "--chart", "2", "--satellite", "DOVE"},
       "satcon-decode: cannot read the archive {none}: "},
      {{"--archive", dir_.file("junk.sqlite"), "--chart", "2", "--satellite", "DOVE"},
       "satcon-decode: cannot read the archive {junk}: "},
  };
  for (const Case& c : cases) {
    std::string want = c.line;
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"{db}", path}, {"{none}", dir_.file("none.sqlite")},
                               {"{junk}", dir_.file("junk.sqlite")}})
      if (const std::size_t at = want.find(k); at != std::string::npos) want.replace(at, k.size(), v);
    SCOPED_TRACE(want);
    const Result r = decode(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Asking for a chart made no archive where there was none.
  EXPECT_FALSE(dir_.exists("none.sqlite"));
}

// ---- SiDS ----

constexpr const char* kNorad[][2] = {{"PACSAT", "20439"}, {"DOVE", "20440"}, {"WEBER", "20441"}, {"LUSAT", "20442"}};

std::string norad_of(const std::string& satellite) {
  for (const auto& [name, id] : kNorad)
    if (satellite == name) return id;
  return "";
}

std::string field(const support::Received& r, const std::string& name) {
  const auto it = r.fields.find(name);
  return it != r.fields.end() ? it->second : "<none>";
}

TEST_F(DecodeStores, SidsForwardsEverySatelliteFrameWithItsRecordedTime) {
  support::TestServer server;
  ASSERT_GT(server.port(), 0);
  const Result r = decode({"--format", "none", "--sids", server.url(), "--callsign", "pe1abc-7", "--lat", "52.01",
                        "--lon", "-4.35", "--cal-dir", examples(), stamped()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<CaptureFrame> want = frames_of(read_file(stamped()));
  const std::size_t all = want.size();
  std::erase_if(want, [](const CaptureFrame& f) { return source_satellite(f.bytes).empty(); });
  // Frames of other stations are not sent.
  ASSERT_GT(want.size(), 0u);
  ASSERT_LT(want.size(), all);
  const std::vector<support::Received> got = server.received();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(got[i].fields.size(), 8u);
    EXPECT_EQ(field(got[i], "noradID"), norad_of(source_satellite(want[i].bytes)));
    EXPECT_EQ(field(got[i], "source"), "PE1ABC-7");
    EXPECT_EQ(field(got[i], "timestamp"), iso(want[i].time_ms));
    EXPECT_EQ(field(got[i], "frame"), upper_hex(want[i].bytes));
    EXPECT_EQ(field(got[i], "locator"), "longLat");
    EXPECT_EQ(field(got[i], "longitude"), "4.35W");
    EXPECT_EQ(field(got[i], "latitude"), "52.01N");
    EXPECT_EQ(field(got[i], "version"), SATCON_VERSION);
  }
  // Every satellite's frames went.
  for (const auto& sat : kNorad) {
    const std::string id = sat[1];
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& g) { return field(g, "noradID") == id; })) << sat[0];
  }
  EXPECT_EQ(r.err, "satcon-decode: SiDS: " + std::to_string(want.size()) + " frames sent, 0 waiting, 0 refused\n");
  // Without --archive the queue is in the state directory.
  EXPECT_TRUE(dir_.exists("state/satcon/sids-queue.sqlite"));
}

// A receive-only listener forwards under a name that is no callsign.
TEST_F(DecodeStores, SidsTakesAListenersNameThatIsNoCallsign) {
  support::TestServer server;
  const Result r = decode({"--format", "none", "--sids", server.url(), "--callsign", "SWL-JOHN", "--lat", "52.01",
                        "--lon", "4.35", "--cal-dir", examples(), stamped()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<support::Received> got = server.received();
  ASSERT_FALSE(got.empty());
  for (const auto& g : got) EXPECT_EQ(field(g, "source"), "SWL-JOHN");
}

TEST_F(DecodeStores, SidsUntimedFramesGoWithTheDecodeTimeAndOneWarning) {
  support::TestServer server;
  const int64_t before = SystemClock().now_ms();
  const Result r = decode({"--format", "none", "--sids", server.url(), "--callsign", "PE1ABC", "--lat", "52.01", "--lon",
                        "4.35", "--cal-dir", examples(), source_path("examples/pass.kiss")});
  const int64_t after = SystemClock().now_ms();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<support::Received> got = server.received();
  ASSERT_GT(got.size(), 1u);
  for (const auto& g : got) {
    const int64_t t = iso_ms(field(g, "timestamp"));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0],
            "satcon-decode: warning: frames without a recorded time are forwarded with the time they were decoded, "
            "which is not the time they were received");
  EXPECT_EQ(lines[1], "satcon-decode: SiDS: " + std::to_string(got.size()) + " frames sent, 0 waiting, 0 refused");
}

// The servers' warning about the first frame comes before the decoders' about the same frame.
TEST_F(DecodeStores, SidsWarningComesBeforeTheCalibrationWarningOfTheSameFrame) {
  support::TestServer server;
  TempDir cal;
  ASSERT_TRUE(cal.write("DOVE", read_file(source_path("examples/DOVE"))));
  const Result r = decode({"--format", "json", "--sids", server.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon",
                          "2", "--cal-dir", cal.path(), source_path("examples/pass.kiss")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0].rfind("satcon-decode: warning: frames without a recorded time", 0), 0u) << r.err;
  EXPECT_EQ(lines[1].rfind("satcon-decode: warning: cannot use calibration file " + cal.path() + "/PACSAT", 0), 0u)
      << r.err;
}

TEST_F(DecodeStores, SidsCountsTheRefusedAndTheWaitingAndSendsTheWaitingNextTime) {
  {
    support::TestServer server;
    server.answer({{400, "bad frame"}});
    const Result r = decode({"--format", "none", "--sids", server.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon",
                          "2", "--cal-dir", examples(), stamped()});
    EXPECT_EQ(r.status, 0);
    const std::size_t n = server.received().size();
    ASSERT_GT(n, 1u);
    EXPECT_EQ(r.err, "satcon-decode: SiDS: " + std::to_string(n - 1) + " frames sent, 0 waiting, 1 refused\n");
  }
  // A server that is down: the frames stay queued, and the run still ends.
  support::DownPort down;
  ASSERT_GT(down.port(), 0);
  const Result r = decode({"--format", "none", "--sids", down.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon", "2",
                        "--cal-dir", examples(), stamped()});
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex("satcon-decode: SiDS: 0 frames sent, ([0-9]+) waiting, 0 refused\n")))
      << r.err;
  const std::size_t waiting = std::stoul(m[1]);
  ASSERT_GT(waiting, 0u);

  // Up again: the next run sends them, in order, though its own input has no frame.
  down.release();
  support::TestServer server(down.port());
  ASSERT_EQ(server.port(), down.port());
  ASSERT_TRUE(dir_.write("empty.kiss", ""));
  const Result next = decode({"--format", "none", "--sids", down.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon",
                           "2", dir_.file("empty.kiss")});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.err, "satcon-decode: SiDS: " + std::to_string(waiting) + " frames sent, 0 waiting, 0 refused\n");
  const std::vector<support::Received> got = server.received();
  ASSERT_EQ(got.size(), waiting);
  std::vector<CaptureFrame> want = frames_of(read_file(stamped()));
  std::erase_if(want, [](const CaptureFrame& f) { return source_satellite(f.bytes).empty(); });
  ASSERT_EQ(want.size(), waiting);
  for (std::size_t i = 0; i < waiting; ++i) EXPECT_EQ(field(got[i], "frame"), upper_hex(want[i].bytes)) << i;
}

// A time-stamped capture imported twice while the server is down: its frames wait once, as the
// archive keeps them once, and are sent once.
TEST_F(DecodeStores, SidsQueuesAFrameWithARecordedTimeOncePerServer) {
  support::DownPort down;
  ASSERT_GT(down.port(), 0);
  std::vector<std::string> waiting;
  for (int run = 0; run < 2; ++run) {
    const Result r = decode({"--format", "none", "--sids", down.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon",
                          "2", "--cal-dir", examples(), stamped()});
    EXPECT_EQ(r.status, 0) << r.err;
    waiting.push_back(r.err);
  }
  std::vector<CaptureFrame> want = frames_of(read_file(stamped()));
  std::erase_if(want, [](const CaptureFrame& f) { return source_satellite(f.bytes).empty(); });
  const std::string line = "satcon-decode: SiDS: 0 frames sent, " + std::to_string(want.size()) + " waiting, 0 refused\n";
  EXPECT_EQ(waiting[0], line);
  EXPECT_EQ(waiting[1], line);

  down.release();
  support::TestServer server(down.port());
  ASSERT_EQ(server.port(), down.port());
  ASSERT_TRUE(dir_.write("empty.kiss", ""));
  const Result next = decode({"--format", "none", "--sids", down.url(), "--callsign", "PE1ABC", "--lat", "1", "--lon",
                           "2", dir_.file("empty.kiss")});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(server.received().size(), want.size());
}

TEST_F(DecodeStores, SidsQueueGoesIntoTheArchiveBesideItsFrames) {
  support::DownPort down;
  const Result r = decode({"--format", "none", "--archive", db(), "--sids", down.url(), "--callsign", "PE1ABC", "--lat",
                        "1", "--lon", "2", "--cal-dir", examples(), stamped()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind("satcon-decode: SiDS: 0 frames sent, ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("satcon-decode: archive: ", 0), 0u);
  EXPECT_GT(count(db(), "sids_queue"), 0);
  EXPECT_GT(count(db(), "frames"), 0);
  EXPECT_FALSE(dir_.exists("state/satcon/sids-queue.sqlite"));
}

// ---- Bad options ----

TEST_F(DecodeStores, BadOptionsAreOneLineThenTheUsageAndStatusTwo) {
  const std::string secret = "http://user:key@127.0.0.1:9/telemetry";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--sids", secret, "--lat", "1", "--lon", "2"},
       "satcon-decode: --sids needs --callsign CALL, the station's callsign (e.g. PE1ABC)"},
      {{"--sids", secret, "--callsign", "PE1ABC", "--lat", "91", "--lon", "2"},
       "satcon-decode: --lat \"91\" is not a latitude in degrees from -90 to 90 (north positive)"},
      {{"--sids", "ftp://127.0.0.1/x", "--callsign", "PE1ABC", "--lat", "1", "--lon", "2"},
       "satcon-decode: --sids number 1 is not an http or https URL with a host"},
      {{"--callsign", "PE1ABC"}, "satcon-decode: --callsign is only used with --sids URL"},
      {{"--chart", "2", "--satellite", "DOVE"}, "satcon-decode: --chart needs --archive FILE, the archive it draws from"},
      {{"--archive", "a.sqlite", "--chart", "2"},
       "satcon-decode: --chart needs --satellite NAME (PACSAT, DOVE, WEBER or LUSAT)"},
      {{"--archive", "a.sqlite", "--chart", "2", "--satellite", "DOVE", "--window", "month"},
       "satcon-decode: --window must be last-pass, 6h, day, week or all, not month"},
      {{"--archive", "a.sqlite", "--chart", "2", "--satellite", "DOVE", "x.kiss"},
       "satcon-decode: --chart reads the archive only, no capture or live line"},
      {{"--satellite", "DOVE", "x.kiss"}, "satcon-decode: --satellite belongs to --chart"},
      // What the user typed comes back with its control characters escaped, none of them raw.
      {{"--sids", secret, "--callsign", "PE1\r\x1b[2J", "--lat", "1", "--lon", "2"},
       "satcon-decode: --callsign \"PE1\\r\\x1b[2J\" is not a station name (1 to 32 printable characters, no "
       "blanks)"},
      {{"--format", "j\x1b]0;pwned\x07"}, "satcon-decode: --format must be text, json, csv, hex or none, not "
                                          "j\\x1b]0;pwned\\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const Result r = decode(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_EQ(lines[1].rfind("Usage: satcon-decode", 0), 0u);
    // A URL may carry a key: it is never echoed.
    EXPECT_EQ(r.err.find("key@"), std::string::npos);
    EXPECT_EQ(r.err.find_first_of("\r\x1b\x07"), std::string::npos);
  }
  // Nothing was made on the way.
  EXPECT_FALSE(dir_.exists("a.sqlite"));
  EXPECT_FALSE(dir_.exists("state"));
}

}  // namespace
}  // namespace satcon
