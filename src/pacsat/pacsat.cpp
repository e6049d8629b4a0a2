// PACSAT broadcast frames, file headers and hole lists.
#include "pacsat/pacsat.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace satcon {

namespace {

constexpr int kFileHeaderLen = 9;   // flags, number, type, offset, offset_msb
constexpr int kDirHeaderLen = 17;   // flags, number, offset, t_old, t_new
constexpr int kCrcLen = 2;

constexpr uint8_t kFlagL = 0x01, kFlagE = 0x20, kFlagN = 0x40;
constexpr uint8_t kVersionMask = 0x0C, kAlwaysZero = 0x10;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Checks the crc at the end of `len` bytes; false when it differs. Unlike every other field it is
// sent high byte first, so the crc over a whole frame, its own two bytes included, is 0.
bool crc_matches(const uint8_t* info, int len, uint16_t& crc) {
  const uint8_t* p = info + len - kCrcLen;
  crc = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return pacsat_crc(info, static_cast<std::size_t>(len - kCrcLen)) == crc;
}

template <std::size_t N>
void set_text(PfhText<N>& t, const uint8_t* p, std::size_t len) {
  std::size_t n = std::min(len, N - 1);
  // Stop at a NUL: the field's room is often padded with them.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == 0) { n = i; break; }
  while (n > 0 && p[n - 1] == ' ') --n;
  std::memcpy(t.text, p, n);
  t.text[n] = '\0';
}

}  // namespace

const char* broadcast_error_name(BroadcastError e) {
  switch (e) {
    case BroadcastError::none: return "none";
    case BroadcastError::too_short: return "too short";
    case BroadcastError::bad_crc: return "bad crc";
    case BroadcastError::version: return "unknown version";
    case BroadcastError::request: return "request, not a broadcast";
    case BroadcastError::reserved_flags: return "reserved flags set";
    case BroadcastError::dir_type: return "unknown directory type";
    case BroadcastError::length_mismatch: return "length mismatch";
    case BroadcastError::past_limit: return "offset past 2^32";
  }
  return "?";
}

namespace {

// The CRC a byte at the top of the register makes, for all 256 bytes.
constexpr auto kCrcTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}();

}  // namespace

uint16_t pacsat_crc(const uint8_t* bytes, std::size_t len) {
  uint16_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

BroadcastError parse_file_broadcast(const uint8_t* info, int len, FileBroadcast& out) {
  out = FileBroadcast{};
  if (len < kFileHeaderLen + kCrcLen) return BroadcastError::too_short;
  const uint8_t flags = info[0];
  out.flags = flags;
  if (!crc_matches(info, len, out.crc)) return BroadcastError::bad_crc;
  if (flags & kVersionMask) return BroadcastError::version;
  if (flags & kAlwaysZero) return BroadcastError::request;
  if (flags & 0xC0) return BroadcastError::reserved_flags;
  out.file_number = le32(info + 1);
  out.file_type = info[5];
  out.offset = static_cast<uint32_t>(le16(info + 6)) | (static_cast<uint32_t>(info[8]) << 16);
  int at = kFileHeaderLen;
  if (flags & kFlagL) {
    if (len < kFileHeaderLen + 2 + kCrcLen) return BroadcastError::too_short;
    out.has_length = true;
    out.length = le16(info + at);
    at += 2;
  }
  out.last = (flags & kFlagE) != 0;
  out.data = info + at;
  out.data_len = len - at - kCrcLen;
  if (out.has_length && out.length != out.data_len) return BroadcastError::length_mismatch;
  return BroadcastError::none;
}

BroadcastError parse_dir_broadcast(const uint8_t* info, int len, DirBroadcast& out) {
  out = DirBroadcast{};
  if (len < kDirHeaderLen + kCrcLen) return BroadcastError::too_short;
  const uint8_t flags = info[0];
  out.flags = flags;
  if (!crc_matches(info, len, out.crc)) return BroadcastError::bad_crc;
  if (flags & kVersionMask) return BroadcastError::version;
  if (flags & 0x03) return BroadcastError::dir_type;
  if (flags & (kAlwaysZero | 0x80)) return BroadcastError::reserved_flags;
  out.file_number = le32(info + 1);
  out.offset = le32(info + 5);
  out.t_old = le32(info + 9);
  out.t_new = le32(info + 13);
  out.last = (flags & kFlagE) != 0;
  out.newest = (flags & kFlagN) != 0;
  out.data = info + kDirHeaderLen;
  out.data_len = len - kDirHeaderLen - kCrcLen;
  if (static_cast<uint64_t>(out.offset) + static_cast<uint64_t>(out.data_len) > UINT32_MAX)
    return BroadcastError::past_limit;
  return BroadcastError::none;
}

const char* pfh_error_name(PfhError e) {
  switch (e) {
    case PfhError::none: return "none";
    case PfhError::incomplete: return "incomplete";
    case PfhError::bad_flag: return "bad flag";
    case PfhError::missing_mandatory: return "mandatory item missing";
    case PfhError::bad_item: return "bad item length";
    case PfhError::bad_checksum: return "bad header checksum";
    case PfhError::bad_body_offset: return "bad body offset";
  }
  return "?";
}

uint16_t pfh_header_checksum(const uint8_t* bytes, std::size_t header_len, int checksum_at) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < header_len; ++i) {
    if (checksum_at >= 0 && (i == static_cast<std::size_t>(checksum_at) || i == static_cast<std::size_t>(checksum_at) + 1))
      continue;
    sum += bytes[i];
  }
  return static_cast<uint16_t>(sum);
}

uint16_t pfh_body_checksum(const uint8_t* bytes, std::size_t len) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += bytes[i];
  return static_cast<uint16_t>(sum);
}

PfhError parse_pfh(const uint8_t* b, std::size_t len, Pfh& out) {
  out = Pfh{};
  if (len < 2) return PfhError::incomplete;
  if (b[0] != 0xAA || b[1] != 0x55) return PfhError::bad_flag;
  // Which mandatory (bits 1-0Bh) and extended (bits 10h-18h) items came.
  uint32_t seen = 0;
  std::size_t at = 2;
  for (;;) {
    if (at + 3 > len) return PfhError::incomplete;
    const uint16_t id = le16(b + at);
    const uint8_t n = b[at + 2];
    const uint8_t* d = b + at + 3;
    if (at + 3 + n > len) return PfhError::incomplete;
    at += 3 + n;
    if (id == kPfhEnd && n == 0) break;
    // Numbers must have their size; a text item may be shorter than its room.
    auto fixed = [&](std::size_t want) { return n == want; };
    bool ok = true;
    switch (id) {
      case kPfhFileNumber: ok = fixed(4); if (ok) out.file_number = le32(d); break;
      case kPfhFileName: set_text(out.name, d, n); break;
      case kPfhFileExt: set_text(out.ext, d, n); break;
      case kPfhFileSize: ok = fixed(4); if (ok) out.file_size = le32(d); break;
      case kPfhCreateTime: ok = fixed(4); if (ok) out.create_time = le32(d); break;
      case kPfhModifiedTime: ok = fixed(4); if (ok) out.modified_time = le32(d); break;
      case kPfhSeuFlag: ok = fixed(1); if (ok) out.seu_flag = d[0]; break;
      case kPfhFileType: ok = fixed(1); if (ok) out.file_type = d[0]; break;
      case kPfhBodyChecksum: ok = fixed(2); if (ok) out.body_checksum = le16(d); break;
      case kPfhHeaderChecksum:
        ok = fixed(2);
        if (ok) {
          out.header_checksum = le16(d);
          out.checksum_at = static_cast<int>(d - b);
        }
        break;
      case kPfhBodyOffset: ok = fixed(2); if (ok) out.body_offset = le16(d); break;
      case kPfhSource: set_text(out.source, d, n); break;
      case kPfhUploader: set_text(out.uploader, d, n); break;
      case kPfhUploadTime: ok = fixed(4); if (ok) out.upload_time = le32(d); break;
      case kPfhDownloadCount: ok = fixed(1); if (ok) out.download_count = d[0]; break;
      case kPfhDestination: set_text(out.destination, d, n); break;
      case kPfhDownloader: set_text(out.downloader, d, n); break;
      case kPfhDownloadTime: ok = fixed(4); if (ok) out.download_time = le32(d); break;
      case kPfhExpireTime: ok = fixed(4); if (ok) out.expire_time = le32(d); break;
      case kPfhPriority: ok = fixed(1); if (ok) out.priority = d[0]; break;
      case kPfhCompression: ok = fixed(1); if (ok) out.compression = d[0]; break;
      case kPfhBbsMessageType: ok = fixed(1); if (ok) out.bbs_message_type = d[0]; break;
      case kPfhBid: set_text(out.bid, d, n); break;
      case kPfhTitle: set_text(out.title, d, n); break;
      case kPfhKeywords: set_text(out.keywords, d, n); break;
      case kPfhDescription: set_text(out.description, d, n); break;
      case kPfhCompressionDescription: set_text(out.compression_description, d, n); break;
      case kPfhUserFileName: set_text(out.user_file_name, d, n); break;
      default:
        if (out.unknown_count < kMaxPfhUnknownItems) {
          PfhUnknownItem& u = out.unknown[out.unknown_count++];
          u.id = id;
          u.len = n;
          std::memcpy(u.data, d, n);
        } else {
          ++out.unknown_dropped;
        }
        continue;
    }
    if (!ok) return PfhError::bad_item;
    if (id <= 0x18) seen |= 1u << id;
  }
  out.header_len = static_cast<int>(at);
  constexpr uint32_t kMandatory = 0x0FFE;  // items 1-0Bh
  constexpr uint32_t kExtended = 0x1FF0000; // items 10h-18h
  if ((seen & kMandatory) != kMandatory) return PfhError::missing_mandatory;
  out.extended = (seen & kExtended) == kExtended;
  if (pfh_header_checksum(b, at, out.checksum_at) != out.header_checksum) return PfhError::bad_checksum;
  if (out.body_offset != out.header_len) return PfhError::bad_body_offset;
  return PfhError::none;
}

PfhError check_pacsat_file(const uint8_t* bytes, std::size_t len, Pfh& out) {
  const PfhError e = parse_pfh(bytes, len, out);
  if (e != PfhError::none) return e;
  if (out.file_size != len) return PfhError::incomplete;
  if (pfh_body_checksum(bytes + out.body_offset, len - out.body_offset) != out.body_checksum)
    return PfhError::bad_checksum;
  return PfhError::none;
}

// -- HoleList --

bool HoleList::add(uint32_t begin, uint64_t end) {
  uint64_t b = begin;
  uint64_t e = end;
  if (size_ != kUnknown) e = std::min<uint64_t>(e, static_cast<uint64_t>(size_));
  if (e <= b) return false;
  // The first range ending at or after b, and the first starting after e: those between merge.
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), b,
                                [](const std::pair<uint64_t, uint64_t>& r, uint64_t v) { return r.second < v; });
  auto last = first;
  while (last != ranges_.end() && last->first <= e) ++last;
  if (first == last) {
    if (ranges_.size() >= kMaxRanges) return false;
    ranges_.insert(first, {b, e});
    held_ += e - b;
    return true;
  }
  const uint64_t nb = std::min(b, first->first);
  const uint64_t ne = std::max(e, (last - 1)->second);
  for (auto it = first; it != last; ++it) held_ -= it->second - it->first;
  first->first = nb;
  first->second = ne;
  held_ += ne - nb;
  ranges_.erase(first + 1, last);
  return true;
}

void HoleList::set_size(uint64_t size) {
  if (size_ != kUnknown) return;
  size_ = static_cast<int64_t>(size);
  while (!ranges_.empty() && ranges_.back().first >= size) {
    held_ -= ranges_.back().second - ranges_.back().first;
    ranges_.pop_back();
  }
  if (!ranges_.empty() && ranges_.back().second > size) {
    held_ -= ranges_.back().second - size;
    ranges_.back().second = size;
  }
}

bool HoleList::complete() const { return size_ != kUnknown && held_ == static_cast<uint64_t>(size_); }

std::size_t HoleList::hole_count() const {
  const uint64_t end = size_ == kUnknown ? (uint64_t{1} << 32) : static_cast<uint64_t>(size_);
  if (ranges_.empty()) return end > 0 ? 1 : 0;
  std::size_t n = ranges_.size() - 1;  // the gaps between ranges
  if (ranges_.front().first > 0) ++n;
  if (ranges_.back().second < end) ++n;
  return n;
}

void HoleList::holes(std::vector<std::pair<uint64_t, uint64_t>>& out) const {
  out.clear();
  const uint64_t end = size_ == kUnknown ? (uint64_t{1} << 32) : static_cast<uint64_t>(size_);
  uint64_t at = 0;
  for (const auto& r : ranges_) {
    if (r.first > at) out.emplace_back(at, r.first);
    at = r.second;
  }
  if (at < end) out.emplace_back(at, end);
}

bool HoleList::holds(uint64_t begin, uint64_t end) const {
  if (end <= begin) return true;
  for (const auto& r : ranges_)
    if (r.first <= begin && r.second >= end) return true;
  return false;
}

}  // namespace satcon
