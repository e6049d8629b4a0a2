// Calibration files to tables, and the directory that keeps each satellite's table.
//
// A calibration file is read the way a DOS program reads a text file with a 79-character line
// buffer: CR LF is a line end, Ctrl-Z ends the file, and each read takes at most 79 characters,
// so a long line spills into the following records.
#include "telemetry/telemetry.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "files/regular_file.h"
#include "satellites/satellites.h"

namespace satcon {

namespace {

// Characters one read of the line buffer takes, line end not counted.
constexpr std::size_t kPieceChars = 79;

constexpr std::size_t kNumberCol = 0;
constexpr std::size_t kNameCol = 6;
constexpr std::size_t kNameChars = 15;
constexpr std::size_t kACol = 21;
constexpr std::size_t kBCol = 34;
constexpr std::size_t kCCol = 46;
constexpr std::size_t kUnitsCol = 59;
constexpr std::size_t kUnitsChars = 7;

constexpr char kCtrlZ = '\x1a';

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of `line` from `col` on; empty when the line is shorter.
std::string_view from_col(std::string_view line, std::size_t col) {
  return col < line.size() ? line.substr(col) : std::string_view{};
}

uint8_t scan_hex(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  unsigned value = 0;
  for (; i < s.size() && hex_value(s[i]) >= 0; ++i) {
    value = ((value << 4) | static_cast<unsigned>(hex_value(s[i]))) & 0xFFu;
  }
  return static_cast<uint8_t>(value);
}

// The decimal number that starts the field after its blanks, running on over the following
// columns as long as it goes (the scan of the line buffer did the same); 0 when the field does
// not start with one. Only the decimal form is taken, so "0x10" is 0 and a word such as "inf"
// or "Infrared" is no number at all; from_chars would accept those, so it is handed only the
// characters found here, and it parses in no locale.
float scan_float(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_end = i + 1;
    while (frac_end < s.size() && is_digit(s[frac_end])) ++frac_end;
  }
  const std::size_t int_digits = int_end - start;
  const std::size_t frac_digits = frac_end > int_end ? frac_end - int_end - 1 : 0;
  if (int_digits + frac_digits == 0) return 0.0f;
  i = frac_end;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    bool exp_negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp_negative = s[j++] == '-';
    if (j < s.size() && is_digit(s[j])) {
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (exponent < 1000000) exponent = exponent * 10 + (s[j] - '0');
      }
      if (exp_negative) exponent = -exponent;
      i = j;
    }
  }
  float value = 0.0f;
  const auto r = std::from_chars(s.data() + start, s.data() + i, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the float range, as strtof gives it: infinity for a number too large, zero for one
    // too small. Which it is shows in the decimal exponent of its first significant digit.
    std::size_t first = start;
    while (first < frac_end && (s[first] == '0' || s[first] == '.')) ++first;
    const long digit_exponent = first < int_end ? static_cast<long>(int_end - first) - 1
                                                : -static_cast<long>(first - int_end);
    value = digit_exponent + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (r.ec != std::errc{}) {
    value = 0.0f;
  }
  return negative ? -value : value;
}

void fill_record(std::string_view line, ChannelRecord& rec) {
  rec.number = scan_hex(from_col(line, kNumberCol));

  std::string_view name = from_col(line, kNameCol).substr(0, kNameChars);
  // A NUL in the line ends the name as it would end a C string.
  name = name.substr(0, name.find_first_of(std::string_view(":\0", 2)));
  if (!name.empty()) std::memcpy(rec.name, name.data(), name.size());
  rec.name[name.size()] = '\0';

  rec.a = scan_float(from_col(line, kACol));
  rec.b = scan_float(from_col(line, kBCol));
  rec.c = scan_float(from_col(line, kCCol));

  std::string_view units = from_col(line, kUnitsCol);
  std::size_t i = 0;
  while (i < units.size() && is_blank(units[i])) ++i;
  std::size_t n = 0;
  while (i + n < units.size() && n < kUnitsChars && !is_blank(units[i + n]) && units[i + n] != '\0') {
    rec.units[n] = units[i + n];
    ++n;
  }
  // The rest of units stays 0 from the clear, the ninth character included.

  rec.loaded = 1;
}

// The identity of a file as stat gives it: a file edited or replaced changes one of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim = {};
};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

bool same_file(const FileIdentity& x, const FileIdentity& y) {
  return x.dev == y.dev && x.ino == y.ino && x.size == y.size && x.mtim.tv_sec == y.mtim.tv_sec &&
         x.mtim.tv_nsec == y.mtim.tv_nsec;
}

// Reads the first `size` bytes of the file (or all of a shorter one); false with errno on error.
bool read_prefix(int fd, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd, buf + got, size - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Why the bytes of a calibration file are no calibration at all, or nullptr: an empty file
// calibrates nothing, and a control byte other than a line end or tab (up to a Ctrl-Z, which
// ends the file) is no text; either would give every channel made-up values or none, silently.
const char* unusable_text(std::string_view file) {
  const std::size_t end = std::min(file.find('\x1a'), file.size());
  if (end == 0) return "it is empty";
  for (std::size_t i = 0; i < end; ++i) {
    const auto b = static_cast<unsigned char>(file[i]);
    if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return "it is not a text file";
  }
  return nullptr;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_generations{0};
}  // namespace

void ChannelTable::clear() { std::memset(this, 0, sizeof *this); }

ChannelTable& empty_channel_table() {
  static ChannelTable table{};
  return table;
}

void calibrate_channel(ChannelTable& table, int ch) {
  if (ch < 0 || ch >= kChannelCount) return;
  const ChannelRecord& rec = table.records[ch];
  ChannelCells& cells = table.cells[ch];
  table.generation = ++g_generations;
  // Empty units would put a NUL into the cell and cut it short; a blank shows the same.
  const char unit = rec.units[0] != '\0' ? rec.units[0] : ' ';
  for (int raw = 0; raw < kRawValues; ++raw) {
    const float x = static_cast<float>(raw);
    const float y = ((rec.c * x) + rec.b) * x + rec.a;
    cells.value[raw] = y;
    char cell[kCellTextSize];
    int n = std::snprintf(cell, sizeof cell, "%-14.14s %7.3f %c", rec.name, static_cast<double>(y), unit);
    if (n < 0) n = 0;
    if (n > kCellTextSize - 1) n = kCellTextSize - 1;
    cells.cell_len[raw] = static_cast<uint8_t>(n);
    char* field = cells.field[raw];
    std::memcpy(field, cell, static_cast<std::size_t>(n));
    std::memset(field + n, ' ', static_cast<std::size_t>(kCellFieldWidth - n));
  }
  // Only the name and the unit character vary between a channel's fields.
  cells.plain = std::strpbrk(rec.name, "\r\n") == nullptr && unit != '\r' && unit != '\n';
}

void parse_calibration(std::string_view file, ChannelTable& table) {
  table.clear();
  table.generation = ++g_generations;
  if (const std::size_t z = file.find(kCtrlZ); z != std::string_view::npos) file = file.substr(0, z);

  std::size_t pos = 0;
  for (int k = 0; k < kChannelCount && pos < file.size(); ++k) {
    // Gather at most 79 characters into the line; a CR right before the LF belongs to the line
    // end and is dropped, any other CR is an ordinary character.
    char line[kPieceChars];
    std::size_t n = 0;
    while (n < kPieceChars && pos < file.size()) {
      const char c = file[pos];
      if (c == '\n') {
        ++pos;
        break;
      }
      if (c == '\r' && pos + 1 < file.size() && file[pos + 1] == '\n') {
        pos += 2;
        break;
      }
      line[n++] = c;
      ++pos;
    }
    fill_record(std::string_view(line, n), table.records[k]);
    calibrate_channel(table, k);
  }
}

namespace {

// Watched: what happens to a name in the directory (created, replaced, moved, removed,
// written, its mode changed) and to the directory itself.
constexpr uint32_t kDirEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// And the loaded file's own inode, which another hard link may write.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// True when a component of `dir` is a symbolic link: a watch would stay on today's target when
// the link is pointed elsewhere.
bool through_symlink(const std::string& dir) {
  std::string prefix;
  std::size_t at = 0;
  while (at < dir.size()) {
    const std::size_t slash = dir.find('/', at);
    const std::size_t end = slash == std::string::npos ? dir.size() : slash;
    prefix = dir.substr(0, end);
    at = end + 1;
    if (prefix.empty()) continue;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

struct CalibrationDir::Cached {
  std::unique_ptr<ChannelTable> table;  // made at the satellite's first load, then reused
  bool valid = false;                   // the table holds what the file of `id` holds
  FileIdentity id;
  bool changed = true;   // watched: a change to the file was taken since the last look
  bool by_stat = false;  // a symbolic link, or no watch on the file: looked at every time
  int wd = -1;           // the watch on the loaded file's inode
};

CalibrationDir::CalibrationDir(std::string dir)
    : dir_(std::move(dir)), cached_(std::make_unique<Cached[]>(kNoSatellite)) {
  const std::string path = dir_.empty() ? "." : dir_;
  if (through_symlink(path)) return;
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) return;
  dir_wd_ = ::inotify_add_watch(notify_fd_, path.c_str(), kDirEvents);
  if (dir_wd_ < 0) {
    ::close(notify_fd_);
    notify_fd_ = -1;
  }
}

CalibrationDir::~CalibrationDir() {
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

void CalibrationDir::stop_watching() {
  // The descriptor stays open: a caller may be polling it. Without watches it stays quiet.
  if (dir_wd_ >= 0) ::inotify_rm_watch(notify_fd_, dir_wd_);
  dir_wd_ = -1;
  for (int i = 0; i < kNoSatellite; ++i) {
    if (cached_[i].wd >= 0) ::inotify_rm_watch(notify_fd_, cached_[i].wd);
    cached_[i].wd = -1;
  }
}

void CalibrationDir::take_changes() {
  if (notify_fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (!watching()) continue;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: any file may have changed.
        for (int i = 0; i < kNoSatellite; ++i) cached_[i].changed = true;
      } else if (ev.wd == dir_wd_) {
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
          // The directory moved or went: its path may name another one now.
          stop_watching();
        } else if (ev.len == 0) {
          for (int i = 0; i < kNoSatellite; ++i) cached_[i].changed = true;
        } else {
          for (int i = 0; i < kNoSatellite; ++i)
            if (std::strncmp(name, satellite_name(i), ev.len) == 0) cached_[i].changed = true;
        }
      } else {
        for (int i = 0; i < kNoSatellite; ++i) {
          if (cached_[i].wd != ev.wd) continue;
          cached_[i].changed = true;
          if ((ev.mask & IN_IGNORED) != 0) cached_[i].wd = -1;
        }
      }
    }
  }
}

void CalibrationDir::watch_loaded(int index, const char* path) {
  Cached& c = cached_[index];
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    c.by_stat = true;
    return;
  }
  // Another satellite may share the inode and so the watch (inotify gives one per inode).
  const int wd = ::inotify_add_watch(notify_fd_, path, kFileEvents);
  c.by_stat = wd < 0;
  if (c.wd >= 0 && c.wd != wd) {
    bool shared = false;
    for (int i = 0; i < kNoSatellite; ++i) shared = shared || (i != index && cached_[i].wd == c.wd);
    // The file it watched was replaced: a backup left behind must not keep a watch.
    if (!shared) ::inotify_rm_watch(notify_fd_, c.wd);
  }
  c.wd = wd;
}

ChannelTable* CalibrationDir::load_calibration(int index) {
  if (index < 0 || index >= kNoSatellite) {
    failure_ = "no calibration file for that satellite";
    return nullptr;
  }
  Cached& c = cached_[index];
  // Watched and no change taken since the last look: the file is as it was, no call needed.
  if (c.valid && watching() && !c.by_stat && !c.changed) return c.table.get();
  char path[4096];
  // An empty directory is the current one, not the root.
  const char* dir = dir_.empty() ? "." : dir_.c_str();
  const int plen = std::snprintf(path, sizeof path, "%s/%s", dir, satellite_name(index));
  const auto fail = [&](const char* why) -> ChannelTable* {
    failure_ = "cannot use calibration file ";
    failure_ += path;
    failure_ += ": ";
    failure_ += why;
    return nullptr;
  };
  if (plen < 0 || static_cast<std::size_t>(plen) >= sizeof path) return fail(std::strerror(ENAMETOOLONG));

  // A change taken from here on is news of a later version than the one looked at now.
  c.changed = false;
  struct stat st;
  if (c.valid && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && same_file(identity_of(st), c.id)) {
    if (watching() && c.wd < 0 && !c.by_stat) watch_loaded(index, path);
    return c.table.get();
  }
  c.valid = false;

  std::string why;
  const int fd = open_regular_file(path, why);
  if (fd < 0) return fail(why.c_str());
  // The identity of what is read, not of what stat saw: the name may have moved on between.
  // 80 records take at most 80 bytes each (78 characters and CR LF, or 79 characters), and one
  // byte more decides whether a last CR belongs to a line end: reading further changes nothing.
  char buf[kChannelCount * 80 + 1];
  std::size_t got = 0;
  const bool read_ok = ::fstat(fd, &st) == 0 && read_prefix(fd, buf, sizeof buf, got);
  const int err = errno;
  ::close(fd);
  if (!read_ok) return fail(std::strerror(err));

  if (const char* unusable = unusable_text(std::string_view(buf, got))) return fail(unusable);
  if (!c.table) c.table = std::make_unique<ChannelTable>();
  parse_calibration(std::string_view(buf, got), *c.table);
  c.id = identity_of(st);
  c.valid = true;
  if (watching()) watch_loaded(index, path);
  return c.table.get();
}

}  // namespace satcon
