// B: the PACSAT broadcast directory view.
#include "console/broadcast_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "console/command_loop.h"
#include "console/screens.h"
#include "console/station.h"
#include "screen/screen.h"

namespace satcon {

namespace {

constexpr int kFirstRow = 3;           // rows 3-23 hold entries
constexpr int kPageRows = 21;
constexpr int kTextRows = 24;          // the text of a file: rows 1-24
constexpr int kBarWidth = 20;
constexpr std::size_t kMaxTextBytes = 1u << 20;  // a file's text shown is read at most this far
constexpr char kHeader[] = " Sat       File Name             Size Held                 State    Title";
constexpr char kKeysLine[] = "Up/Down, PgUp/PgDn move, Enter shows a text file, other key returns";
constexpr char kTextKeys[] = "PgUp/PgDn page, other key returns to the directory";
// While frames keep coming the directory is drawn again at most this often (a directory of
// thousands of files is copied and sorted for each drawing); once the line pauses, at once.
constexpr int64_t kRedrawMs = 100;
// With --transmit: R and A ask the satellite.
constexpr char kAskKeysLine[] = "Up/Down PgUp/PgDn move, Enter text, R ask for file, A ask for directory, other: back";

// Text from the air on the screen: only printable ASCII, the rest as '?'.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '?';
  return out;
}

// Between keys top <= cursor < top + kPageRows holds, which reload() and move() restore after
// changing either. An empty directory has both at 0.
struct View {
  std::vector<PacsatEntry> entries;
  int cursor = 0;  // index into entries
  int top = 0;     // index of the first row shown
  uint64_t generation = 0;
  std::string asked;    // with --transmit: row 24, what was asked and what came of it
  std::string request;  // the latest request's line, to see when it changes
};

// The latest request and what came of it: "Asked PACSAT for file 1004: on the queue".
std::string request_line(const Station& station) {
  const auto& h = station.requester().history();
  // Empty like a fresh View's request, so pass() sees no change until something has been asked.
  if (h.empty()) return {};
  const RequestRecord& r = h.back();
  char line[120];
  char what[32];
  if (r.wish.kind == RequestWish::Kind::file) {
    std::snprintf(what, sizeof what, "file %x", r.wish.file_number);
  } else {
    std::snprintf(what, sizeof what, "directory entries");
  }
  if (r.answer == RequestRecord::Answer::refused) {
    char buf[24];
    std::snprintf(line, sizeof line, "Asked %s for %s: refused, %s", satellite_name(r.wish.satellite), what,
                  pb_error_text(r.code, buf));
  } else {
    std::snprintf(line, sizeof line, "Asked %s for %s: %s", satellite_name(r.wish.satellite), what,
                  request_answer_name(r.answer));
  }
  return line;
}

// Unknown parts show as question marks: the name without a header, the size when it is negative.
void entry_line(const PacsatEntry& e, bool at_cursor, char (&line)[200]) {  // cut at the row's end when put
  std::string name = e.has_header ? printable(e.name) : std::string("?");
  if (e.has_header && !e.ext.empty()) {
    name += '.';
    name += printable(e.ext);
  }
  char size[24];
  if (e.size >= 0) std::snprintf(size, sizeof size, "%lld", static_cast<long long>(e.size));
  else std::snprintf(size, sizeof size, "?");
  char bar[kBarWidth + 1];
  int full = 0;
  // Held bytes are capped at the size so the bar stays within its 20 cells: 1500 of 3000 bytes
  // gives 1500 * 20 / 3000 = 10.
  if (e.size > 0) full = static_cast<int>(std::min<uint64_t>(e.bytes_held, static_cast<uint64_t>(e.size)) * kBarWidth /
                                          static_cast<uint64_t>(e.size));
  else if (e.size == 0 || e.state == PacsatState::complete) full = kBarWidth;
  // With an unknown size there is no fraction to show, so some bytes held fill the bar with
  // question marks, unless the state is complete and has made it full.
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < full ? '#' : (e.size < 0 && e.bytes_held > 0 ? '?' : '.');
  bar[kBarWidth] = '\0';
  // Name and state are cut as well as padded, so a long one cannot push the columns after it out
  // of line with kHeader. The title comes last and takes what is left of the row.
  std::snprintf(line, sizeof line, "%c%-6s %8x %-12.12s %8s %s %-8.8s %s", at_cursor ? '>' : ' ',
                satellite_name(e.satellite), static_cast<unsigned>(e.file_number), name.c_str(), size, bar,
                pacsat_state_name(e.state), printable(e.title).c_str());
}

// Draws from the entries already in `v`, while the counts are read at this moment. c.pacsat must
// not be null; enter() sees to that.
void draw(Console& c, View& v) {
  TextScreen& screen = c.screen;
  screen.window(1, 1, 25, 80);
  screen.clear();
  const PacsatCounts n = c.pacsat->counts();
  char head[160];
  std::snprintf(head, sizeof head, "PACSAT broadcast directory: %zu files, %llu complete, %llu evicted, %llu refused",
                v.entries.size(), static_cast<unsigned long long>(n.completed),
                static_cast<unsigned long long>(n.evicted), static_cast<unsigned long long>(n.refused));
  screen.put_text(1, 1, head);
  screen.put_text(2, 1, kHeader);
  // Entry top + i goes to row 3 + i: with top at 10, entry 12 is on row 5. A short directory ends
  // the loop early.
  for (int i = 0; i < kPageRows && v.top + i < static_cast<int>(v.entries.size()); ++i) {
    char line[200];
    entry_line(v.entries[static_cast<std::size_t>(v.top + i)], v.top + i == v.cursor, line);
    if (v.top + i == v.cursor) screen.set_color(15);
    screen.put_text(kFirstRow + i, 1, line);
    screen.set_color(7);
  }
  if (v.entries.empty()) screen.put_text(kFirstRow, 2, "No broadcasts heard yet.");
  if (n.bad > 0 || n.write_errors > 0) {
    char tail[200];
    std::snprintf(tail, sizeof tail, "%llu bad files, %llu writes failed %s", static_cast<unsigned long long>(n.bad),
                  static_cast<unsigned long long>(n.write_errors), n.last_error.c_str());
    screen.put_text(24, 1, tail);
  }
  // Row 24 is shared with the error counts above, and the request line wins. The blanks go first
  // so that the end of a longer error line does not show behind it.
  if (c.station != nullptr && !v.asked.empty()) {
    screen.put_text(24, 1, std::string(79, ' ').c_str());
    screen.put_text(24, 1, v.asked.substr(0, 79).c_str());
  }
  screen.put_text(25, 1, c.station != nullptr ? kAskKeysLine : kKeysLine);
  screen.gotoxy(kFirstRow + v.cursor - v.top, 1);
}

// The entries afresh, the cursor kept on the file it was on.
void reload(Console& c, View& v) {
  const bool had = v.cursor < static_cast<int>(v.entries.size());
  PacsatEntry at;
  // A copy, because entries() refills the vector and the old element is gone after it.
  if (had) at = v.entries[static_cast<std::size_t>(v.cursor)];
  c.pacsat->entries(v.entries);
  v.generation = c.pacsat->generation();
  // Stays at the first entry if the file is no longer listed. Satellite and file number together
  // identify a file, since two satellites may use the same number.
  v.cursor = 0;
  if (had)
    for (std::size_t i = 0; i < v.entries.size(); ++i)
      if (v.entries[i].satellite == at.satellite && v.entries[i].file_number == at.file_number) v.cursor = static_cast<int>(i);
  // Scrolls just far enough to show the cursor: at entry 30 with top at 5, top becomes 30 - 21 + 1
  // = 10.
  if (v.cursor < v.top) v.top = v.cursor;
  if (v.cursor >= v.top + kPageRows) v.top = v.cursor - kPageRows + 1;
}

void move(View& v, int by) {
  const int n = static_cast<int>(v.entries.size());
  // Without entries the upper bound below would be -1, and std::clamp needs bounds in order.
  if (n == 0) return;
  v.cursor = std::clamp(v.cursor + by, 0, n - 1);
  if (v.cursor < v.top) v.top = v.cursor;
  if (v.cursor >= v.top + kPageRows) v.top = v.cursor - kPageRows + 1;
  if (by == kPageRows || by == -kPageRows) v.top = std::clamp(v.top + by, 0, std::max(0, n - kPageRows));
  v.cursor = std::clamp(v.cursor, v.top, std::min(n - 1, v.top + kPageRows - 1));
}

void draw_text(Console& c, const std::vector<std::string>& lines, std::size_t top) {
  TextScreen& screen = c.screen;
  screen.clear();
  for (int i = 0; i < kTextRows && top + static_cast<std::size_t>(i) < lines.size(); ++i)
    screen.put_text(i + 1, 1, lines[top + static_cast<std::size_t>(i)]);
  screen.put_text(25, 1, kTextKeys);
}

}  // namespace

// Reads a file's body, after its header, into screen lines. False when the file cannot be opened
// or its header does not parse; `lines` is emptied first, so a failure leaves nothing of an
// earlier text.
bool pacsat_text_lines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes(kMaxTextBytes);
  std::size_t got = 0;
  // read() may return less than asked for, so it goes on until the buffer is full, the file ends
  // or a read fails. After a failed read, what came before it is still used.
  for (ssize_t r; got < bytes.size() && (r = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;)
    got += static_cast<std::size_t>(r);
  ::close(fd);
  Pfh pfh;
  if (parse_pfh(bytes.data(), got, pfh) != PfhError::none) return false;
  std::string line;
  for (std::size_t i = pfh.body_offset; i < got; ++i) {
    const auto ch = static_cast<unsigned char>(bytes[i]);
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (ch == '\r') {
      // The line feed after it ends the line, so CR LF counts once; a CR alone ends a line too.
      // "a\r\nb\rc" gives a, b and c.
      if (i + 1 < got && bytes[i + 1] == '\n') continue;
      lines.push_back(line);
      line.clear();
    } else {
      // Other control characters, tabs among them, become one blank. Bytes from 0x80 up go through
      // unchanged.
      line += ch < 0x20 ? ' ' : static_cast<char>(ch);
    }
  }
  // A last line without a line end still counts.
  if (!line.empty()) lines.push_back(line);
  return true;
}

namespace {

// B: the directory, live while frames arrive, and the text of a file from it; any other key
// returns to a cleared main screen.
class BroadcastView final : public ScreenState {
 public:
  explicit BroadcastView(Screens& screens) : screens_(screens) {}

  void enter(Console& c) override {
    TextScreen& screen = c.screen;
    screen.window(1, 1, 25, 80);
    screen.clear();
    // Without a collector the view stays in the refused phase, where a key goes straight back to
    // the monitor and c.pacsat is not touched.
    if (c.pacsat == nullptr) {
      screen.write("PACSAT broadcasts are not collected (no download folder). Strike a key");
      phase_ = Phase::refused;
      return;
    }
    // The view object keeps its members between visits, so cursor, scroll position and request
    // line start afresh here.
    v_ = View{};
    reload(c, v_);
    draw(c, v_);
    drawn_at_ = c.clock.steady_ms();
    phase_ = Phase::directory;
  }

  // Refused asks for keys alone, because pass() uses c.pacsat without testing it.
  Wants wants() const override { return phase_ == Phase::refused ? Wants::key : Wants::pass_or_key; }
  // directory_key() and text_key() compare against 0x100 plus a scan code, one number for a
  // two-code key.
  bool whole_keys() const override { return true; }

  void pass(Console& c) override {
    // Done ahead of the phase test, so frames are taken while a text is on the screen too.
    const bool busy = take_unshown_frame(c, screens_.frames());
    if (phase_ == Phase::text) return;
    const bool asked_changed = c.station != nullptr && request_line(*c.station) != v_.request;
    // `request` is what the next pass compares with, `asked` is what is drawn. A key's reply sets
    // `asked` alone and so stays on row 24 until the request line itself changes.
    if (asked_changed) v_.asked = v_.request = request_line(*c.station);
    if (asked_changed ||
        (c.pacsat->generation() != v_.generation && (!busy || c.clock.steady_ms() - drawn_at_ >= kRedrawMs))) {
      // A redraw put off while busy is not lost: the generation still differs, so a later pass
      // makes it. A changed request line does not wait.
      reload(c, v_);
      draw(c, v_);
      drawn_at_ = c.clock.steady_ms();
    }
  }

  void key(Console& c, int k) override {
    switch (phase_) {
      case Phase::refused: return screens_.back_to_monitor();
      case Phase::text: return text_key(c, k);
      case Phase::directory: return directory_key(c, k);
    }
  }

 private:
  enum class Phase { refused, directory, text };

  void directory_key(Console& c, int k) {
    View& v = v_;
    if (k == 0x100 + scan::kUp) {
      move(v, -1);
    } else if (k == 0x100 + scan::kDown) {
      move(v, 1);
    } else if (k == 0x100 + scan::kPgUp) {
      move(v, -kPageRows);
    } else if (k == 0x100 + scan::kPgDn) {
      move(v, kPageRows);
    } else if (c.station != nullptr && (k == 'R' || k == 'r' || k == 'A' || k == 'a')) {
      // The satellite of the file under the cursor; the directory of PACSAT when none is heard.
      const bool file = k == 'R' || k == 'r';
      const bool on_entry = v.cursor < static_cast<int>(v.entries.size());
      const int sat = on_entry ? v.entries[static_cast<std::size_t>(v.cursor)].satellite : kPacsat;
      char line[120];
      if (file && !on_entry) {
        std::snprintf(line, sizeof line, "No file under the cursor to ask for");
      } else if (file) {
        const uint32_t n = v.entries[static_cast<std::size_t>(v.cursor)].file_number;
        // Both texts below take the satellite and then the file number, so one argument list
        // serves either.
        const bool taken = c.station->ask_file(sat, n);
        std::snprintf(line, sizeof line, taken ? "Will ask %s for file %x while it is heard"
                                               : "Not asked: %s refused file %x, or it is asked already",
                      satellite_name(sat), n);
      } else {
        const bool taken = c.station->ask_directory(sat);
        std::snprintf(line, sizeof line, taken ? "Will ask %s for its directory entries while it is heard"
                                               : "Not asked: %s's directory is asked already",
                      satellite_name(sat));
      }
      v.asked = line;
      reload(c, v);
    } else if (k == '\r' || k == '\n') {
      if (v.cursor < static_cast<int>(v.entries.size())) {
        // A reference into v.entries, good until the reload() further down.
        const PacsatEntry& e = v.entries[static_cast<std::size_t>(v.cursor)];
        std::string path;
        // Plain text: file type 0, as the PFH says.
        if (e.file_type == 0 && c.pacsat->complete_file(e.satellite, e.file_number, path) &&
            pacsat_text_lines(path, lines_)) {
          // Reached when the type, the complete file and its text are all in order; otherwise
          // Enter just refreshes the directory.
          top_ = 0;
          draw_text(c, lines_, top_);
          phase_ = Phase::text;
          return;
        }
      }
      reload(c, v);
    } else {
      // Returns past the draw() below, which would paint the directory over the main screen.
      return screens_.back_to_monitor();
    }
    draw(c, v);
  }

  void text_key(Console& c, int k) {
    if (k == 0x100 + scan::kPgDn) {
      // Pages by whole screens while a line remains beyond this one: 50 lines show from 0, 24 and
      // 48, and there it stops.
      if (top_ + kTextRows < lines_.size()) top_ += kTextRows;
    } else if (k == 0x100 + scan::kPgUp) {
      // top_ is unsigned, so it is compared before subtracting; otherwise it would wrap to a huge
      // index.
      top_ = top_ > static_cast<std::size_t>(kTextRows) ? top_ - kTextRows : 0;
    } else {
      // Back to the directory, afresh.
      lines_.clear();
      phase_ = Phase::directory;
      // pass() leaves the directory alone while a text is shown, so what arrived meanwhile is
      // fetched here.
      reload(c, v_);
      draw(c, v_);
      return;
    }
    draw_text(c, lines_, top_);
  }

  Screens& screens_;
  Phase phase_ = Phase::refused;
  View v_;
  int64_t drawn_at_ = 0;
  std::vector<std::string> lines_;  // the text shown
  std::size_t top_ = 0;
};

}  // namespace

std::unique_ptr<ScreenState> make_broadcast_view(Screens& screens) { return std::make_unique<BroadcastView>(screens); }

}  // namespace satcon
