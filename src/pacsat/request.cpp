// PACSAT requests and the satellite's answers: the layouts are in pacsat.h.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "pacsat/pacsat.h"

namespace satcon {

namespace {

void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The common check of a request's flags: bit 4 set, version 0, reserved bits clear.
RequestError check_flags(uint8_t flags) {
  if ((flags & 0x10) == 0) return RequestError::not_request;
  if ((flags & 0x0C) != 0) return RequestError::version;
  if ((flags & 0xE0) != 0) return RequestError::reserved_flags;
  return RequestError::none;
}

bool same_call(const char* a, std::size_t alen, const char* b) {
  const std::size_t blen = std::strlen(b);
  if (alen != blen || alen == 0) return false;
  for (std::size_t i = 0; i < alen; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The words of a text frame: runs of printable characters other than blanks.
std::vector<std::pair<const char*, std::size_t>> words(const uint8_t* info, int len) {
  std::vector<std::pair<const char*, std::size_t>> out;
  const char* p = reinterpret_cast<const char*>(info);
  int i = 0;
  while (i < len) {
    while (i < len && (p[i] == ' ' || p[i] == '\r' || p[i] == '\n' || p[i] == '\0')) ++i;
    const int start = i;
    while (i < len && p[i] != ' ' && p[i] != '\r' && p[i] != '\n' && p[i] != '\0') ++i;
    if (i > start) out.emplace_back(p + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> build_file_request(const FileRequest& r) {
  std::vector<uint8_t> out;
  out.push_back(r.flags);
  put_le(out, r.file_number, 4);
  put_le(out, r.block_size, 2);
  const std::size_t n = std::min<std::size_t>(r.holes.size(), kMaxFileHoles);
  for (std::size_t i = 0; i < n; ++i) {
    put_le(out, r.holes[i].offset & 0xFFFFFF, 3);
    put_le(out, r.holes[i].length, 2);
  }
  return out;
}

std::vector<uint8_t> build_dir_request(const DirRequest& r) {
  std::vector<uint8_t> out;
  out.push_back(r.flags);
  put_le(out, r.block_size, 2);
  const std::size_t n = std::min<std::size_t>(r.holes.size(), kMaxDirHoles);
  for (std::size_t i = 0; i < n; ++i) {
    put_le(out, r.holes[i].start, 4);
    put_le(out, r.holes[i].end, 4);
  }
  return out;
}

const char* request_error_name(RequestError e) {
  switch (e) {
    case RequestError::none: return "none";
    case RequestError::too_short: return "too short";
    case RequestError::not_request: return "not a request";
    case RequestError::version: return "version";
    case RequestError::reserved_flags: return "reserved flags";
    case RequestError::bad_command: return "bad command";
    case RequestError::trailing: return "trailing bytes";
  }
  return "?";
}

RequestError parse_file_request(const uint8_t* info, int len, FileRequest& out) {
  if (len < kFileRequestHeader) return RequestError::too_short;
  if (const RequestError e = check_flags(info[0]); e != RequestError::none) return e;
  const int cc = info[0] & 0x03;
  if (cc == 3) return RequestError::bad_command;
  out.flags = info[0];
  out.file_number = get_le(info + 1, 4);
  out.block_size = static_cast<uint16_t>(get_le(info + 5, 2));
  out.holes.clear();
  const int rest = len - kFileRequestHeader;
  // Only a hole list carries bytes after the header.
  if (cc != 2 && rest != 0) return RequestError::trailing;
  if (rest % kFileHoleBytes != 0 || rest / kFileHoleBytes > kMaxFileHoles) return RequestError::trailing;
  for (int at = kFileRequestHeader; at < len; at += kFileHoleBytes)
    out.holes.push_back({get_le(info + at, 3), static_cast<uint16_t>(get_le(info + at + 3, 2))});
  return RequestError::none;
}

RequestError parse_dir_request(const uint8_t* info, int len, DirRequest& out) {
  if (len < kDirRequestHeader) return RequestError::too_short;
  if (const RequestError e = check_flags(info[0]); e != RequestError::none) return e;
  if ((info[0] & 0x03) != 0) return RequestError::bad_command;
  out.flags = info[0];
  out.block_size = static_cast<uint16_t>(get_le(info + 1, 2));
  out.holes.clear();
  const int rest = len - kDirRequestHeader;
  if (rest % kDirHoleBytes != 0 || rest / kDirHoleBytes > kMaxDirHoles) return RequestError::trailing;
  for (int at = kDirRequestHeader; at < len; at += kDirHoleBytes)
    out.holes.push_back({get_le(info + at, 4), get_le(info + at + 4, 4)});
  return RequestError::none;
}

FileRequest file_request_for(uint32_t file_number, const HoleList& held) {
  FileRequest r;
  r.file_number = file_number;
  if (held.bytes_held() == 0) {
    r.flags = kFileRequestStart;
    return r;
  }
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  held.holes(holes);
  for (const auto& [begin, end] : holes) {
    if (r.holes.size() >= static_cast<std::size_t>(kMaxFileHoles)) break;
    // A hole list cannot name an offset past 24 bits.
    if (begin > 0xFFFFFF) break;
    const uint64_t len = std::min<uint64_t>(end - begin, 0xFFFF);
    r.holes.push_back({static_cast<uint32_t>(begin), static_cast<uint16_t>(len)});
  }
  // Nothing nameable is missing (a file past 16 MB): ask for all of it.
  if (r.holes.empty()) r.flags = kFileRequestStart;
  return r;
}

std::vector<DirHole> directory_holes(std::vector<std::pair<uint32_t, uint32_t>> held, uint32_t since) {
  std::sort(held.begin(), held.end());
  // Walk from the newest down, so the holes come newest first and the count limit keeps them.
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : held) {
    if (r.second < r.first) continue;
    if (!merged.empty() && r.first <= merged.back().second + uint64_t{1}) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<DirHole> out;
  uint64_t top = kDirHoleOpenEnd;  // the hole ends here, inclusive
  for (auto it = merged.rbegin(); it != merged.rend() && out.size() < static_cast<std::size_t>(kMaxDirHoles); ++it) {
    if (it->second < top) {
      const uint64_t start = std::max<uint64_t>(uint64_t{it->second} + 1, since);
      if (start <= top) out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(top)});
    }
    if (it->first <= since) return out;
    top = uint64_t{it->first} - 1;
  }
  if (out.size() < static_cast<std::size_t>(kMaxDirHoles) && since <= top)
    out.push_back({since, static_cast<uint32_t>(top)});
  return out;
}

const char* pb_error_text(int code, char (&buf)[24]) {
  switch (code) {
    case kPbTemporary: return "temporary problem";
    case kPbNoSuchFile: return "file not available";
    case kPbNotDownloadable: return "file not downloadable";
    case kPbNoCommand: return "command not available";
    default: std::snprintf(buf, sizeof buf, "error %d", code); return buf;
  }
}

bool parse_pb_response(const uint8_t* info, int len, const char* station, PbResponse& out) {
  const auto w = words(info, len);
  if (w.size() == 2 && w[0].second == 2 && std::memcmp(w[0].first, "OK", 2) == 0) {
    if (!same_call(w[1].first, w[1].second, station)) return false;
    out = {true, 0};
    return true;
  }
  if (w.size() == 3 && w[0].second == 2 && std::memcmp(w[0].first, "NO", 2) == 0) {
    if (!same_call(w[2].first, w[2].second, station)) return false;
    const std::string n(w[1].first, w[1].second);
    char* end = nullptr;
    const long code = std::strtol(n.c_str(), &end, 10);
    if (*end != '\0' || n.size() < 2 || n[0] != '-' || code < -99) return false;
    out = {false, static_cast<int>(code)};
    return true;
  }
  return false;
}

std::string format_pb_response(bool ok, int code, const char* station) {
  char buf[48];
  if (ok) {
    std::snprintf(buf, sizeof buf, "OK %.9s", station);
  } else {
    std::snprintf(buf, sizeof buf, "NO %d %.9s", code, station);
  }
  return buf;
}

bool PbStatus::holds(const char* station) const {
  for (int i = 0; i < count; ++i)
    if (same_call(entries[i].call, std::strlen(entries[i].call), station)) return true;
  return false;
}

bool parse_pb_status(const char* destination, const uint8_t* info, int len, PbStatus& out) {
  out = PbStatus{};
  if (std::strcmp(destination, "PBLIST") == 0) {
    out.kind = PbStatus::Kind::list;
  } else if (std::strcmp(destination, "PBFULL") == 0) {
    out.kind = PbStatus::Kind::full;
  } else if (std::strcmp(destination, "PBSHUT") == 0) {
    out.kind = PbStatus::Kind::shut;
    return true;
  } else {
    return false;
  }
  const auto w = words(info, len);
  if (w.empty() || w[0].second < 2 || std::memcmp(w[0].first, "PB", 2) != 0) return false;
  // "PB Empty." or "PB:" then the stations.
  if (w[0].second == 2 && w.size() == 2 && w[1].second >= 5 && std::memcmp(w[1].first, "Empty", 5) == 0) return true;
  if (w[0].second != 3 || w[0].first[2] != ':') return false;
  for (std::size_t i = 1; i < w.size() && out.count < kMaxPbEntries; ++i) {
    const char* p = w[i].first;
    std::size_t n = w[i].second;
    bool dir = false;
    if (n >= 2 && p[n - 2] == '\\' && (p[n - 1] == 'D' || p[n - 1] == 'd')) {
      dir = true;
      n -= 2;
    }
    // A trailing full stop some satellites put after the last call.
    if (n > 0 && p[n - 1] == '.') --n;
    if (n == 0 || n > 9) continue;
    PbStatus::Entry& e = out.entries[out.count++];
    std::memcpy(e.call, p, n);
    e.call[n] = '\0';
    e.directory = dir;
  }
  return true;
}

std::string format_pb_status(const std::vector<std::pair<std::string, bool>>& queue) {
  if (queue.empty()) return "PB Empty.";
  std::string s = "PB:";
  for (const auto& [call, dir] : queue) {
    s += ' ';
    s += call;
    if (dir) s += "\\D";
  }
  return s;
}

}  // namespace satcon
