// Satellite names, calibration files and the choice of the current satellite.
//
// A calibration file is read the way a DOS program reads a text file with a 79-character line
// buffer: CR LF is a line end, Ctrl-Z ends the file, and each read takes at most 79 characters,
// so a long line spills into the following records.
#include "telemetry/satellite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace satcon {

namespace {

constexpr const char* kNames[] = {"PACSAT", "DOVE", "WEBER", "LUSAT"};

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

// Numbers in calibration files always use '.', whatever locale the terminal set-up installed.
// glibc hands back its static C locale object here without allocating.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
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

// A number may run on over the following columns as long as it has no blank in it, as the
// scan of the line buffer did; it never runs past the line.
float scan_float(std::string_view s) {
  char buf[kPieceChars + 1];
  const std::size_t n = s.size() < kPieceChars ? s.size() : kPieceChars;
  if (n > 0) std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  const int saved_errno = errno;
  const float value = strtof_l(buf, nullptr, c_locale());
  errno = saved_errno;
  return value;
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

}  // namespace

const char* satellite_name(int index) {
  return index >= 0 && index < kNoSatellite ? kNames[index] : "";
}

void ChannelTable::clear() { std::memset(records, 0, sizeof records); }

void parse_calibration(std::string_view file, ChannelTable& table) {
  table.clear();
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
  }
}

bool CalibrationDir::load_calibration(int index, ChannelTable& table) {
  if (index < 0 || index >= kNoSatellite) {
    errno = EINVAL;
    return false;
  }
  char path[4096];
  // An empty directory is the current one, not the root.
  const char* dir = dir_.empty() ? "." : dir_.c_str();
  const int plen = std::snprintf(path, sizeof path, "%s/%s", dir, kNames[index]);
  if (plen < 0 || static_cast<std::size_t>(plen) >= sizeof path) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;

  // 80 records take at most 80 bytes each (78 characters and CR LF, or 79 characters), and one
  // byte more decides whether a last CR belongs to a line end: reading further changes nothing.
  char buf[kChannelCount * 80 + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  parse_calibration(std::string_view(buf, got), table);
  return true;
}

SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable& table,
                              CalibrationSource& source) {
  for (int index = 0; index < kNoSatellite; ++index) {
    if (find_text(text, kNames[index]) < 0) continue;
    if (index == state.current_satellite) return SelectResult::unchanged;
    state.current_satellite = index;
    state.satellite_changed = true;
    return source.load_calibration(index, table) ? SelectResult::changed
                                                 : SelectResult::missing_calibration;
  }
  return SelectResult::unchanged;
}

}  // namespace satcon
