// The console's screens and files, recorded before a change and compared byte for byte after it
// (tests/golden/README.md). SATCON_RECORD_GOLDEN=1 writes the fixtures instead of comparing.
//
// A fixture file holds sections "== TITLE (N bytes)" in the order the test makes them. A screen
// is its 25 rows as text, then each row's runs of colours and attributes, then the cursor. In
// compare mode each screen is waited for until it equals its section, so a paint that reaches the
// terminal in several reads never fails a test; only a screen that never becomes the recorded
// one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "interop/peer.h"
#include "support/sids_server.h"

namespace satcon::e2e {
namespace {

using namespace std::chrono_literals;

// Generous for the sanitizer builds; only a failing run waits this long.
constexpr std::chrono::milliseconds kLong = 120s;

bool recording() {
  const char* v = std::getenv("SATCON_RECORD_GOLDEN");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// A whole file, empty when it cannot be read.
std::string slurp(const std::string& path) { return read_file(path).value_or(""); }

std::string golden_dir() { return std::string(source_dir()) + "/tests/golden/"; }
// The inputs by the names golden.py gives them; the simulated stream is kept compressed and
// unpacked by golden.py.
std::string input_path(const std::string& name) {
  if (name == "pass") return std::string(source_dir()) + "/examples/pass.kiss";
  if (name == "pass-ts") return std::string(source_dir()) + "/examples/pass-timestamps.kiss";
  if (name == "sim") {
    static TempDir unpacked;
    const std::string path = unpacked.file("sim.kiss");
    if (!read_file(path)) {
      const std::string command = "python3 '" + golden_dir() + "golden.py' unpack --to '" + unpacked.path() + "'";
      if (std::system(command.c_str()) != 0) return "(" + command + " failed)";
    }
    return path;
  }
  return golden_dir() + "inputs/" + name + ".kiss";
}

// The console's time line of a frame that carries no recorded time shows the wall clock, as
// "Sun Dec 21 10:00:00 2025", and its SiDS post's timestamp field holds it as
// "2025-12-21T10%3A00%3A00.000Z": in the runs of the untimed example only, those are masked.
std::string mask_clock(std::string s) {
  // 'a' a letter, '9' a digit, '_' a digit or a blank, anything else itself.
  static constexpr std::string_view kShapes[] = {"aaa aaa _9 99:99:99 9999", "timestamp=9999-99-99T99%3A99%3A99.999Z"};
  for (std::string_view shape : kShapes) {
    for (std::size_t i = 0; i + shape.size() <= s.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < shape.size() && match; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        switch (shape[k]) {
          case 'a': match = std::isalpha(c) != 0; break;
          case '9': match = std::isdigit(c) != 0; break;
          case '_': match = std::isdigit(c) != 0 || c == ' '; break;
          default: match = c == static_cast<unsigned char>(shape[k]);
        }
      }
      if (match) s.replace(i, shape.size(), shape.size(), '#');
    }
  }
  return s;
}

std::string hex_colour(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

std::string look_text(const Screen& s, int r, int c) {
  const support::CellLook l = s.look(r, c);
  std::string out = "f" + (l.fg_index >= 0 ? std::to_string(l.fg_index) : hex_colour(s.fg(r, c)));
  out += " b" + (l.bg_index >= 0 ? std::to_string(l.bg_index) : hex_colour(s.bg(r, c)));
  if (l.bold) out += " bold";
  if (l.blink) out += " blink";
  if (l.reverse) out += " reverse";
  return out;
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string render(const Screen& s, bool untimed) {
  std::string out;
  for (int r = 1; r <= s.rows(); ++r) {
    const std::string row = s.row(r);
    out += two_digits(r) + "|" + (untimed ? mask_clock(row) : row) + "|\n";
  }
  for (int r = 1; r <= s.rows(); ++r) {
    out += two_digits(r) + ":";
    int start = 1;
    std::string prev = look_text(s, r, 1);
    for (int c = 2; c <= s.cols() + 1; ++c) {
      const std::string now = c <= s.cols() ? look_text(s, r, c) : std::string();
      if (now == prev) continue;
      out += " " + std::to_string(start) + "-" + std::to_string(c - 1) + " " + prev + ";";
      start = c;
      prev = now;
    }
    out += "\n";
  }
  auto [cr, cc] = s.cursor();
  out += "cursor " + std::to_string(cr) + "," + std::to_string(cc) + "\n";
  return out;
}

// FNV-1a, 64 bits: a stable digest for the screens of the long replay, most of which are
// kept as their digest only to keep the fixtures small.
std::string digest(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "fnv1a64 %016llx\n", static_cast<unsigned long long>(h));
  return buf;
}

std::string head_lines(const std::string& s, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) at = s.find('\n', at == 0 && i == 0 ? 0 : at + 1);
  return at == std::string::npos ? s : s.substr(0, at + 1);
}

std::string first_difference(const std::string& want, const std::string& got) {
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t line_start = want.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
  auto line_of = [&](const std::string& s) {
    if (from >= s.size()) return std::string("(nothing)");
    const std::size_t end = s.find('\n', from);
    return s.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  int line = 1;
  for (std::size_t i = 0; i < at && i < want.size(); ++i) line += want[i] == '\n';
  return "first difference at byte " + std::to_string(at) + ", line " + std::to_string(line) + " (" +
         std::to_string(want.size()) + " bytes recorded, " + std::to_string(got.size()) + " now)\n  recorded: " +
         line_of(want) + "\n  now:      " + line_of(got);
}

// One fixture file of sections: written whole at the end when recording, else read at the start.
class Fixture {
 public:
  explicit Fixture(std::string name) : path_(golden_dir() + "console/" + std::move(name)) {
    if (recording()) return;
    const std::string all = slurp(path_);
    EXPECT_FALSE(all.empty()) << path_ << " is missing: record it with SATCON_RECORD_GOLDEN=1";
    // "== TITLE (N bytes)", the N bytes, a line end: sections may hold any bytes.
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t title_end = all.find('\n', at);
      const std::size_t open = all.rfind(" (", title_end);
      if (all.compare(at, 3, "== ") != 0 || title_end == std::string::npos || open == std::string::npos || open < at) {
        ADD_FAILURE() << path_ << ": no section header at byte " << at;
        break;
      }
      const std::size_t n = std::stoul(all.substr(open + 2));
      sections_.push_back({all.substr(at + 3, open - at - 3), all.substr(title_end + 1, n)});
      at = title_end + 1 + n + 1;
    }
  }
  ~Fixture() {
    if (recording() && !::testing::Test::HasFailure()) {
      std::string all;
      for (const auto& [title, body] : sections_)
        all += "== " + title + " (" + std::to_string(body.size()) + " bytes)\n" + body + "\n";
      EXPECT_TRUE(write_file(path_, all)) << path_;
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The recorded body of the next section, which must be `title`; nullptr after a failure.
  const std::string* want(const std::string& title) {
    if (next_ >= sections_.size()) {
      ADD_FAILURE() << path_ << ": no section \"" << title << "\" was recorded here";
      return nullptr;
    }
    const auto& s = sections_[next_++];
    if (s.first != title) {
      ADD_FAILURE() << path_ << ": section \"" << title << "\" made where \"" << s.first << "\" was recorded";
      return nullptr;
    }
    return &s.second;
  }
  void add(const std::string& title, const std::string& body) { sections_.push_back({title, body}); }
  // The recorded body of the section `title`, wherever it is; nullptr if there is none.
  const std::string* peek(const std::string& title) const {
    for (const auto& s : sections_)
      if (s.first == title) return &s.second;
    return nullptr;
  }
  // The recorded sections whose title starts so.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& s : sections_) n += s.first.rfind(prefix, 0) == 0;
    return n;
  }

  // A file's bytes (or anything else made at once).
  void check(const std::string& title, const std::string& got) {
    if (recording()) return add(title, got);
    const std::string* w = want(title);
    if (w != nullptr && *w != got) ADD_FAILURE() << path_ << ", " << title << ": " << first_difference(*w, got);
  }

  // The screen, once it is the recorded one. Recording waits for the console to have been quiet
  // for a moment instead, as there is nothing yet to wait for.
  void screen(const std::string& title, Process& p, bool untimed, bool digest_only = false) {
    if (recording()) {
      p.wait_until([] { return false; }, 500ms);
      const std::string got = render(p.screen(), untimed);
      return add(title, digest_only ? digest(got) : got);
    }
    const std::string* w = want(title);
    if (w == nullptr) return;
    const bool is_digest = w->rfind("fnv1a64 ", 0) == 0;
    std::string got;
    p.wait_until([&] {
      got = render(p.screen(), untimed);
      return (is_digest ? digest(got) : got) == *w;
    }, kLong / 4);
    if (is_digest) {
      if (digest(got) != *w) ADD_FAILURE() << path_ << ", " << title << ": the screen's digest differs; now:\n" << got;
    } else if (got != *w) {
      ADD_FAILURE() << path_ << ", " << title << ": " << first_difference(*w, got);
    }
  }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> sections_;
  std::size_t next_ = 0;
};

// A timestamp frame: the time of the frame after it.
std::string stamp(uint64_t ms) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(ms >> (56 - 8 * i));
  return kiss(b, 0x09);
}

// A frame that ends a part of the input, with a fixed time: once it shows, the console has
// taken everything before it.
std::string marker(int part) {
  return stamp(1766400000000ull + static_cast<uint64_t>(part) * 1000) +
         kiss(ui_frame("GOLDEN", 0, "MARK", 0, "end of part " + std::to_string(part)));
}

// The input cut into `parts` pieces at frame boundaries: each cut is at a FEND that opens a
// frame (the FEND before it closes one), and in a time-stamped input before a timestamp, so
// that each timestamp stays with its frame.
std::vector<std::string> cut(const std::string& bytes, int parts) {
  const char command = bytes.size() > 1 && bytes[1] == '\x09' ? '\x09' : '\x00';
  std::vector<std::string> out;
  std::size_t from = 0;
  for (int p = 1; p < parts; ++p) {
    std::size_t at = bytes.size() * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
    while (at + 1 < bytes.size() && !(bytes[at - 1] == '\xC0' && bytes[at] == '\xC0' && bytes[at + 1] == command)) ++at;
    out.push_back(bytes.substr(from, at - from));
    from = at;
  }
  out.push_back(bytes.substr(from));
  return out;
}

void copy_calibration(TempDir& dir) {
  for (const char* sat : {"PACSAT", "DOVE", "WEBER", "LUSAT"}) {
    ASSERT_TRUE(write_file(dir.file(sat), slurp(std::string(source_dir()) + "/examples/" + sat))) << sat;
  }
}

// The binaries under test: the build tree's, or those in the folder $SATCON_GOLDEN_BIN (satcon,
// satcon-decode), to record with a build of the commit the fixtures come from.
std::string binary(const char* name, const char* built) {
  const char* dir = std::getenv("SATCON_GOLDEN_BIN");
  return dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : built;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; its standard output and error, and whether it exited 0.
std::pair<std::string, bool> shell(const std::string& command) {
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", false};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

// A console on a TNC pty in a temp dir with the example calibration files.
class GoldenRun : public ::testing::Test {
 protected:
  // On the TNC pty, or with tnc_line false on the line the arguments name.
  void start(const std::vector<std::string>& args = {"D"}, const std::vector<std::string>& env = {},
             bool tnc_line = true) {
    copy_calibration(dir);
    std::vector<std::string> argv = {binary("satcon", satcon_binary()), "--cal-dir", dir.path()};
    if (tnc_line) argv.insert(argv.end(), {"--device", tnc.path()});
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions opts;
    opts.dir = dir.path();
    opts.env = env;
    console = std::make_unique<Process>(std::move(argv), std::move(opts));
    ASSERT_TRUE(console->started());
    ASSERT_NO_FATAL_FAILURE(wait_at(25, 10, kMenuText));
  }
  Process& con() { return *console; }
  Screen& screen() { return console->screen(); }
  void keys(std::string_view k) { ASSERT_TRUE(con().send(k)); }
  void wait_text(std::string_view s) {
    ASSERT_TRUE(con().wait_for_text(s, kLong)) << "waiting for \"" << s << "\"\n" << screen().dump();
  }
  void wait_at(int r, int c, std::string_view s) {
    ASSERT_TRUE(con().wait_for_text_at(r, c, s, kLong)) << "waiting for \"" << s << "\"\n" << screen().dump();
  }
  // Writes the bytes from a thread while the console's terminal is read, then waits for `until`.
  void feed(const std::string& bytes, std::string_view until) {
    std::atomic<bool> ok{false};
    std::thread writer([&] { ok = tnc.write(bytes, kLong); });
    const bool shown = con().wait_for_text(until, kLong);
    writer.join();
    ASSERT_TRUE(ok) << "the console stopped taking bytes\n" << screen().dump();
    ASSERT_TRUE(shown) << "waiting for \"" << until << "\"\n" << screen().dump();
  }
  void quit() {
    keys("Q");
    const auto status = con().wait_exit(kLong);
    ASSERT_TRUE(status.has_value()) << screen().dump();
    EXPECT_EQ(*status, 0) << con().output();
  }
  // satcon-decode with these arguments, which must succeed.
  void decode(const std::string& args) {
    auto [out, ok] = shell(quoted(binary("satcon-decode", SATCON_GOLDEN_DECODE)) + " " + args);
    ASSERT_TRUE(ok) << out;
  }
  // The archive's rows, dumped and compared (or recorded) by golden.py, the one dumper.
  void archive_is(const std::string& db, const std::string& fixture, bool untimed) {
    auto [out, ok] = shell("python3 " + quoted(golden_dir() + "golden.py") + " archive --db " + quoted(db) +
                           " --fixture " + quoted(golden_dir() + "console/" + fixture) +
                           (untimed ? " --untimed" : "") + (recording() ? " --write" : ""));
    EXPECT_TRUE(ok) << out;
  }

  TempDir dir;
  TncPty tnc;
  std::unique_ptr<Process> console;
};

class GoldenConsole : public GoldenRun, public ::testing::WithParamInterface<const char*> {
 protected:
  bool untimed() const { return std::strcmp(GetParam(), "pass") == 0; }
};

// The input fed in three parts with capture on: the monitor and the T view after each, then
// both capture files.
TEST_P(GoldenConsole, MonitorTViewAndCaptures) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  Fixture fx(name + ".live");
  start();
  ASSERT_TRUE(start_capture(con(), "cap.raw", "cap.txt")) << screen().dump();
  std::string fed;
  const auto parts = cut(input, 3);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int part = static_cast<int>(i) + 1;
    const std::string bytes = parts[i] + marker(part);
    fed += bytes;
    ASSERT_NO_FATAL_FAILURE(feed(bytes, "end of part " + std::to_string(part)));
    fx.screen("monitor after part " + std::to_string(part), con(), untimed());
    keys("T");
    ASSERT_NO_FATAL_FAILURE(wait_at(25, 67, "Key=Quit"));
    fx.screen("T view after part " + std::to_string(part), con(), untimed());
    keys(" ");
    ASSERT_NO_FATAL_FAILURE(wait_at(25, 10, kMenuText));
  }
  keys("b");
  ASSERT_NO_FATAL_FAILURE(wait_at(1, 1, "PACSAT broadcast directory"));
  fx.screen("B view after part 3", con(), untimed());
  keys("x");
  ASSERT_NO_FATAL_FAILURE(wait_at(25, 10, kMenuText));
  keys("D");  // capture off: the files are closed before the marker goes
  ASSERT_NO_FATAL_FAILURE(wait_at(25, 75, "    "));
  fx.screen("monitor with capture off", con(), untimed());
  const std::string raw = slurp(dir.file("cap.raw"));
  // The raw capture is the bytes taken, unchanged: what was fed.
  fx.check("raw capture", std::to_string(raw.size()) + " bytes, " +
                              (raw == fed ? "the bytes fed" : "not the bytes fed") + "\n");
  const std::string text = slurp(dir.file("cap.txt"));
  // The long stream's is kept as its digest and its first 200 lines.
  fx.check("text capture", name == "sim" ? digest(text) + head_lines(text, 200) : untimed() ? mask_clock(text) : text);
  ASSERT_NO_FATAL_FAILURE(quit());
  // The PACSAT broadcasts collected into the default folder: each file's name, size and digest.
  std::vector<std::string> files;
  const std::filesystem::path folder = dir.file(".local/share/satcon/pacsat");
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = slurp(e.path().string());
    files.push_back(std::filesystem::relative(e.path(), folder).string() + " " + std::to_string(bytes.size()) + " " +
                    digest(bytes));
  }
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const std::string& f : files) listing += f;
  fx.check("collected files", listing);
}

// F on the capture: the screen at each status frame's pause and at the end of the file.
TEST_P(GoldenConsole, Replay) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  ASSERT_TRUE(write_file(dir.file("in.kss"), input));
  Fixture fx(name + ".replay");
  start();
  keys("F");
  ASSERT_NO_FATAL_FAILURE(wait_text("Input raw data file to read: "));
  keys("in.kss" + std::string(key::kEnter));
  // The long stream keeps most of its pauses as digests.
  const bool long_stream = name == "sim";
  if (recording()) {
    for (int pause = 1;; ++pause) {
      // PACSAT's longer status line covers the start of the prompt.
      ASSERT_TRUE(con().wait_until([&] {
        const std::string s = screen().row(25);
        return s.find("space to continue") != std::string::npos || s.find("File end") != std::string::npos;
      }, kLong)) << screen().dump();
      con().wait_until([] { return false; }, 300ms);
      if (screen().row(25).find("File end") != std::string::npos) break;
      fx.screen("pause " + std::to_string(pause), con(), untimed(), long_stream && pause % 10 != 0);
      keys(" ");
    }
  } else {
    const int pauses = fx.count("pause ");
    for (int pause = 1; pause <= pauses; ++pause) {
      fx.screen("pause " + std::to_string(pause), con(), untimed());
      if (::testing::Test::HasFailure()) return;
      keys(" ");
    }
  }
  fx.screen("end of file", con(), untimed());
  keys("x");
  ASSERT_NO_FATAL_FAILURE(wait_at(25, 10, kMenuText));
  quit();
}

// The raw capture with the timestamps the console writes (each one's 8 bytes are the wall
// clock, masked as "########"; where they go is kept) and the text capture beside it.
class GoldenTimestamps : public GoldenConsole {};
TEST_P(GoldenTimestamps, BothCaptures) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  Fixture fx(name + ".timestamps");
  start({"D", "--timestamps"});
  ASSERT_TRUE(start_capture(con(), "cap.raw", "cap.txt")) << screen().dump();
  ASSERT_NO_FATAL_FAILURE(feed(input + marker(1), "end of part 1"));
  keys("D");
  ASSERT_NO_FATAL_FAILURE(wait_at(25, 75, "    "));
  std::string raw = slurp(dir.file("cap.raw"));
  std::string masked;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    masked += raw[at];
    // A timestamp frame: FEND, 09h, the 8 bytes escaped, FEND.
    if (raw[at] == '\xC0' && at + 1 < raw.size() && raw[at + 1] == '\x09') {
      const std::size_t end = raw.find('\xC0', at + 2);
      if (end == std::string::npos) break;
      masked += "\x09########";
      at = end - 1;
    }
  }
  fx.check("raw capture", masked);
  const std::string text = slurp(dir.file("cap.txt"));
  fx.check("text capture", mask_clock(text));
  quit();
}

// A run with --archive: the archive's rows once the console has quit. The monitor is not
// compared here, as it shows the archive's state reports.
TEST_P(GoldenConsole, Archive) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  start({"D", "--archive", dir.file("a.db")});
  ASSERT_NO_FATAL_FAILURE(feed(input + marker(1), "end of part 1"));
  ASSERT_NO_FATAL_FAILURE(quit());
  archive_is(dir.file("a.db"), name + ".archive.db.txt", untimed());
}

// A run with --sids to a server on 127.0.0.1: each POST's path, content type and body, in the
// order they came, once the console has quit (it sends what waits before it ends).
class GoldenSids : public GoldenConsole {};
TEST_P(GoldenSids, Posts) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  support::TestServer server;
  ASSERT_GT(server.port(), 0);
  Fixture fx(name + ".sids");
  start({"D", "--sids", server.url(), "--callsign", "n0call-7", "--lat", "52.01", "--lon", "4.35"},
        {"XDG_STATE_HOME=" + dir.file("state")});
  ASSERT_NO_FATAL_FAILURE(feed(input + marker(1), "end of part 1"));
  // Q leaves what is still queued for the next start: every post is waited for first. As many
  // as were recorded, or when recording as many as satcon-decode sent of the same input.
  std::size_t expected = 0;
  if (recording()) {
    const std::string err = slurp(golden_dir() + "decode/sids-" + name + ".err");
    const std::size_t at = err.find("SiDS: ");
    ASSERT_NE(at, std::string::npos) << err;
    expected = std::stoul(err.substr(at + 6));
  } else {
    const std::string* recorded = fx.peek("posts");
    ASSERT_NE(recorded, nullptr);
    for (std::size_t at = 0; (at = recorded->find("POST /", at)) != std::string::npos; ++at) ++expected;
  }
  EXPECT_TRUE(server.wait_requests(expected, std::chrono::seconds(60)))
      << server.received().size() << " of " << expected << " posts";
  ASSERT_NO_FATAL_FAILURE(quit());
  std::string posts;
  for (const auto& r : server.received()) {
    posts += r.method + " " + r.path + "\nContent-Type: " + r.content_type + "\n" + r.body + "\n";
  }
  fx.check("posts", untimed() ? mask_clock(posts) : posts);
}

// G on an archive satcon-decode made from the time-stamped stream: two satellites' charts, each
// in every window, and the next and previous channels.
TEST_F(GoldenRun, ChartOnAnArchive) {
  Fixture fx("sim.chart");
  ASSERT_NO_FATAL_FAILURE(decode("--quiet --format none --cal-dir " + quoted(std::string(source_dir()) + "/examples") +
                                 " --archive " + quoted(dir.file("a.db")) + " " + quoted(input_path("sim"))));
  start({"D", "--archive", dir.file("a.db")});
  struct Chart {
    const char* satellite;
    int ssid;
    const char* channel;
  };
  int part = 0;
  for (const Chart& c : {Chart{"PACSAT", 11, "1"}, Chart{"DOVE", 1, "bat"}, Chart{"LUSAT", 11, "2Fh"}}) {
    SCOPED_TRACE(c.satellite);
    const std::string sat = c.satellite;
    // A beacon makes the satellite current; it is no telemetry, so the archive stays as it was.
    ++part;
    ASSERT_NO_FATAL_FAILURE(feed(stamp(1766400000000ull + static_cast<uint64_t>(part)) +
                                     kiss(ui_frame(sat, c.ssid, "QST", 0, "select " + sat)),
                                 "select " + sat));
    keys("G");
    ASSERT_NO_FATAL_FAILURE(wait_text("Chart of " + sat + " channel (number, or the start of its name): "));
    keys(std::string(c.channel) + "\r");
    fx.screen(sat + " " + c.channel + ", last pass", con(), false);
    for (const char* window : {"6 hours", "a day", "a week", "all"}) {
      keys("W");
      fx.screen(sat + " " + c.channel + ", " + window, con(), false);
    }
    keys("N");
    fx.screen(sat + " next channel", con(), false);
    keys("P");
    keys("P");
    fx.screen(sat + " previous channel", con(), false);
    keys("x");
    ASSERT_NO_FATAL_FAILURE(wait_at(25, 10, kMenuText));
    if (::testing::Test::HasFailure()) return;
  }
  quit();
}

// The input on a KISS TCP line of 127.0.0.1 instead of the pty: the monitor at the end and the
// text capture.
class GoldenTcp : public GoldenConsole {};
TEST_P(GoldenTcp, MonitorAndTextCapture) {
  const std::string name = GetParam();
  const std::string input = slurp(input_path(name));
  ASSERT_FALSE(input.empty()) << input_path(name);
  Fixture fx(name + ".tcp");
  interop::KissServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_NO_FATAL_FAILURE(start({"D", "--kiss-tcp", "127.0.0.1:" + std::to_string(server.port())}, {}, false));
  ASSERT_TRUE(server.accept_client(kLong));
  ASSERT_TRUE(start_capture(con(), "cap.raw", "cap.txt")) << screen().dump();
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = server.send(input + marker(1)); });
  const bool shown = con().wait_for_text("end of part 1", kLong);
  sender.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(shown) << screen().dump();
  fx.screen("monitor", con(), false);
  keys("D");
  ASSERT_NO_FATAL_FAILURE(wait_at(25, 75, "    "));
  const std::string text = slurp(dir.file("cap.txt"));
  fx.check("text capture", name == "sim" ? digest(text) + head_lines(text, 200) : text);
  quit();
}

std::string test_name(const ::testing::TestParamInfo<const char*>& p) {
  std::string n = p.param;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Inputs, GoldenConsole, ::testing::Values("pass-ts", "pass", "edge", "sim"), test_name);
// Where the console's own timestamps go among the inputs' frames: the untimed example and the
// edge frames show it.
INSTANTIATE_TEST_SUITE_P(Inputs, GoldenTimestamps, ::testing::Values("pass", "edge"), test_name);
// KISS TCP: the edge frames and the long stream.
INSTANTIATE_TEST_SUITE_P(Inputs, GoldenTcp, ::testing::Values("edge", "sim"), test_name);
// The long stream's posts are satcon-decode's golden.
INSTANTIATE_TEST_SUITE_P(Inputs, GoldenSids, ::testing::Values("pass-ts", "pass", "edge"), test_name);

}  // namespace
}  // namespace satcon::e2e
