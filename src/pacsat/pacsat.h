// PACSAT broadcasts and requests, byte by byte: the file and directory broadcast frames a
// store-and-forward satellite sends (PIDs BBh and BDh), the PACSAT File Header (PFH) that begins
// every file, the list of byte ranges of a file still missing, and the requests a ground station
// sends for what it lacks with the satellite's answers, and the requester that decides when to
// ask. No I/O; the collector builds on this.
//
// File broadcast information field (multi-byte fields little-endian, as the servers send them):
//   flags(1) file_number(4) file_type(1) offset(2) offset_msb(1) [length(2) when L] data... crc(2)
//   flags: bit 0 L (length present), bit 1 Of (byte offset; servers may leave it 0 and still mean
//   bytes), bits 2-3 version (0), bit 4 always 0 (1 is a request), bit 5 E (data ends the file),
//   bits 6-7 reserved.
// Directory broadcast information field:
//   flags(1) file_number(4) offset(4) t_old(4) t_new(4) PFH bytes... crc(2)
//   flags: bits 0-1 type (0), bits 2-3 version (0), bit 4 always 0, bit 5 E (data ends the PFH),
//   bit 6 N (the newest file), bit 7 reserved.
// The crc is CRC-16/XMODEM (polynomial 1021h from 0) over everything before it, high byte first.
//
// PFH: AAh 55h, then items of id(2) length(1) data(length), ending with item 0 of length 0.
// The header checksum is the 16-bit sum of the header's bytes with its own two bytes taken as 0;
// the body checksum the 16-bit sum of the bytes after the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace satcon {

inline constexpr int kPidFileBroadcast = 0xBB;
inline constexpr int kPidDirBroadcast = 0xBD;

// Why a broadcast frame was refused; none when it was read.
enum class BroadcastError {
  none,
  too_short,       // shorter than its header and crc
  bad_crc,         // the crc does not match its bytes
  version,         // a version other than 0
  request,         // bit 4 set: a ground station's request, not a broadcast
  reserved_flags,  // a reserved flag bit set
  dir_type,        // a directory broadcast of a type other than 0
  length_mismatch, // L set and the length differs from the data carried
  past_limit,      // offset plus data beyond 2^32 bytes
};
// "too short", "bad crc", ... for records and counts.
const char* broadcast_error_name(BroadcastError e);

// One file broadcast frame; `data` points into the bytes it was read from.
struct FileBroadcast {
  uint8_t flags = 0;
  uint32_t file_number = 0;
  uint8_t file_type = 0;
  uint32_t offset = 0;       // in bytes
  bool has_length = false;
  uint16_t length = 0;       // when has_length
  bool last = false;         // E: the data ends the file
  const uint8_t* data = nullptr;
  int data_len = 0;
  uint16_t crc = 0;
};

// One directory broadcast frame: a piece of the PFH of file `file_number`.
struct DirBroadcast {
  uint8_t flags = 0;
  uint32_t file_number = 0;
  uint32_t offset = 0;       // of the piece within the PFH
  uint32_t t_old = 0, t_new = 0;
  bool last = false;         // E: the piece ends the PFH
  bool newest = false;       // N
  const uint8_t* data = nullptr;
  int data_len = 0;
  uint16_t crc = 0;
};

// CRC-16, polynomial 1021h, starting from 0, no reflection.
uint16_t pacsat_crc(const uint8_t* bytes, std::size_t len);

// Reads the information field of a file broadcast (PID BBh).
BroadcastError parse_file_broadcast(const uint8_t* info, int len, FileBroadcast& out);
// Reads the information field of a directory broadcast (PID BDh).
BroadcastError parse_dir_broadcast(const uint8_t* info, int len, DirBroadcast& out);

// PFH item ids this reader names.
enum PfhItemId : uint16_t {
  kPfhEnd = 0x00,
  kPfhFileNumber = 0x01, kPfhFileName = 0x02, kPfhFileExt = 0x03, kPfhFileSize = 0x04,
  kPfhCreateTime = 0x05, kPfhModifiedTime = 0x06, kPfhSeuFlag = 0x07, kPfhFileType = 0x08,
  kPfhBodyChecksum = 0x09, kPfhHeaderChecksum = 0x0A, kPfhBodyOffset = 0x0B,
  kPfhSource = 0x10, kPfhUploader = 0x11, kPfhUploadTime = 0x12, kPfhDownloadCount = 0x13,
  kPfhDestination = 0x14, kPfhDownloader = 0x15, kPfhDownloadTime = 0x16, kPfhExpireTime = 0x17,
  kPfhPriority = 0x18,
  kPfhCompression = 0x19, kPfhBbsMessageType = 0x20, kPfhBid = 0x21, kPfhTitle = 0x22,
  kPfhKeywords = 0x23, kPfhDescription = 0x24, kPfhCompressionDescription = 0x25, kPfhUserFileName = 0x26,
};

// An item the reader does not name, kept as it came.
struct PfhUnknownItem {
  uint16_t id = 0;
  uint8_t len = 0;
  uint8_t data[255] = {};
};

// Text items as they came, their trailing blanks and NULs left out, at most `N - 1` bytes.
template <std::size_t N>
struct PfhText {
  char text[N] = {};
  bool empty() const { return text[0] == '\0'; }
};

inline constexpr int kMaxPfhUnknownItems = 16;

// A PFH read into named fields.
struct Pfh {
  // Mandatory items.
  uint32_t file_number = 0;
  PfhText<9> name;
  PfhText<4> ext;
  uint32_t file_size = 0;       // the whole file, header included
  uint32_t create_time = 0, modified_time = 0;
  uint8_t seu_flag = 0, file_type = 0;
  uint16_t body_checksum = 0, header_checksum = 0;
  uint16_t body_offset = 0;
  // Extended items (messages); `extended` when all of them came.
  bool extended = false;
  PfhText<33> source, destination;
  PfhText<7> uploader, downloader;
  uint32_t upload_time = 0, download_time = 0, expire_time = 0;
  uint8_t download_count = 0, priority = 0;
  // Optional items; -1 where absent.
  int compression = -1, bbs_message_type = -1;
  PfhText<33> bid, keywords, description, compression_description, user_file_name;
  PfhText<65> title;
  // Items of ids not named above.
  int unknown_count = 0;
  int unknown_dropped = 0;  // more than kMaxPfhUnknownItems
  PfhUnknownItem unknown[kMaxPfhUnknownItems];
  int header_len = 0;       // bytes from AAh to the end item's last byte
  int checksum_at = -1;     // offset of the header checksum's two bytes
};

enum class PfhError {
  none,
  incomplete,        // the bytes end before the end item
  bad_flag,          // does not begin AAh 55h
  missing_mandatory, // a mandatory item is absent
  bad_item,          // a named item of the wrong length
  bad_checksum,      // the header checksum does not match
  bad_body_offset,   // body offset differs from the header's length
};
// "incomplete", "bad flag", ...
const char* pfh_error_name(PfhError e);

// Reads a PFH from the first `len` bytes of a file; checks its items and its header checksum.
PfhError parse_pfh(const uint8_t* bytes, std::size_t len, Pfh& out);
// The header checksum of `header_len` bytes whose checksum item's data lies at `checksum_at`.
uint16_t pfh_header_checksum(const uint8_t* bytes, std::size_t header_len, int checksum_at);
// The 16-bit sum of a body.
uint16_t pfh_body_checksum(const uint8_t* bytes, std::size_t len);
// Whether a whole file (PFH and body) checks: the PFH reads, its size is `len`, the body's sum
// matches. The reason when it does not.
PfhError check_pacsat_file(const uint8_t* bytes, std::size_t len, Pfh& out);

// The byte ranges of a file heard so far: pieces in any order, duplicates and overlaps merged;
// bounded by the file's size once it is known.
class HoleList {
 public:
  // The most separate ranges one file keeps; a piece that would need more is refused.
  static constexpr std::size_t kMaxRanges = 1024;
  static constexpr int64_t kUnknown = -1;

  // Adds [begin, end); what lies past a known size is left out. False when refused (too many
  // ranges) or nothing of it lies within the size; the list is then unchanged.
  bool add(uint32_t begin, uint64_t end);
  // The file's size; ranges past it are cut. A size never shrinks below what the PFH said once:
  // the first size set holds.
  void set_size(uint64_t size);
  int64_t size() const { return size_; }
  bool complete() const;
  uint64_t bytes_held() const { return held_; }
  // Ranges missing: before, between and (with a known size) after the ranges held.
  std::size_t hole_count() const;
  // The missing ranges [begin, end) in order; an unknown size ends the last one at 2^32.
  void holes(std::vector<std::pair<uint64_t, uint64_t>>& out) const;
  // The ranges held, [begin, end) in order.
  const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return ranges_; }
  // Whether [begin, end) is held completely.
  bool holds(uint64_t begin, uint64_t end) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  uint64_t held_ = 0;
  int64_t size_ = kUnknown;
};

// Requests a ground station sends and what the satellite answers (multi-byte fields
// little-endian, as for the broadcasts; no crc: the link's own checks guard them).
//
// File request (UI, PID BBh, to the satellite's broadcast callsign):
//   flags(1) file_number(4) block_size(2) [hole: offset(3) length(2)]...
//   flags: bits 0-1 CC (00 start sending the file, 01 stop sending it, 10 the frame holds a
//   hole list), bits 2-3 version (0), bit 4 always 1, bits 5-7 reserved (0).
// Directory fill request (UI, PID BDh, to the same callsign):
//   flags(1) block_size(2) [hole: start(4) end(4)]...
//   flags: bits 0-1 00 (a hole list), bits 2-3 version (0), bit 4 always 1; the holes are
//   ranges of upload times (seconds since 1970) the station has no directory entries for.
// Responses (UI, PID F0h, from the broadcast callsign to the station): "OK CALL" when the
// station went on the broadcast queue, "NO -n CALL" when it was refused with error n.
// PB status (UI, PID F0h, from the broadcast callsign to PBLIST, or PBFULL when the queue is
// full, PBSHUT when broadcasting is off): "PB Empty." or "PB: CALL CALL\D ..." listing the
// stations on the queue, \D after one waiting for directory entries.
inline constexpr uint8_t kFileRequestStart = 0x10;
inline constexpr uint8_t kFileRequestStop = 0x11;
inline constexpr uint8_t kFileRequestHoles = 0x12;
inline constexpr uint8_t kDirRequestHoles = 0x10;
// The largest information field a request takes: the AX.25 default of 256 bytes.
inline constexpr int kMaxRequestInfo = 256;
inline constexpr int kFileRequestHeader = 7, kFileHoleBytes = 5;
inline constexpr int kDirRequestHeader = 3, kDirHoleBytes = 8;
inline constexpr int kMaxFileHoles = (kMaxRequestInfo - kFileRequestHeader) / kFileHoleBytes;  // 49
inline constexpr int kMaxDirHoles = (kMaxRequestInfo - kDirRequestHeader) / kDirHoleBytes;     // 31
// The block size a station asks for when it has no reason to ask otherwise.
inline constexpr uint16_t kDefaultBlockSize = 244;
// The latest time a directory hole can name: the end of an open hole.
inline constexpr uint32_t kDirHoleOpenEnd = 0x7FFFFFFF;

struct FileHole {
  uint32_t offset = 0;  // 24 bits
  uint16_t length = 0;
  bool operator==(const FileHole&) const = default;
};
struct DirHole {
  uint32_t start = 0, end = 0;
  bool operator==(const DirHole&) const = default;
};

struct FileRequest {
  uint8_t flags = kFileRequestHoles;
  uint32_t file_number = 0;
  uint16_t block_size = kDefaultBlockSize;
  std::vector<FileHole> holes;
};
struct DirRequest {
  uint8_t flags = kDirRequestHoles;
  uint16_t block_size = kDefaultBlockSize;
  std::vector<DirHole> holes;
};

// The information field of a request; at most kMaxFileHoles / kMaxDirHoles holes are taken.
std::vector<uint8_t> build_file_request(const FileRequest& r);
std::vector<uint8_t> build_dir_request(const DirRequest& r);

enum class RequestError { none, too_short, not_request, version, reserved_flags, bad_command, trailing };
// "too short", "not a request", ...
const char* request_error_name(RequestError e);
// Reads a request's information field (the satellite's side).
RequestError parse_file_request(const uint8_t* info, int len, FileRequest& out);
RequestError parse_dir_request(const uint8_t* info, int len, DirRequest& out);

// The file request for what `holes` (HoleList::holes) lacks: its holes, each at most 65535
// bytes long (a longer one asks for its first 65535, the rest comes with the next request),
// none past the 24-bit offsets, at most kMaxFileHoles. With nothing held yet (one hole from 0
// to an unknown end) it asks for the whole file instead.
FileRequest file_request_for(uint32_t file_number, const HoleList& held);

// The holes of a directory whose entries cover `held` (closed ranges of upload times, any
// order, overlaps allowed), from `since` to kDirHoleOpenEnd, newest first, at most kMaxDirHoles.
std::vector<DirHole> directory_holes(std::vector<std::pair<uint32_t, uint32_t>> held, uint32_t since);

// Refusal codes of the NO response.
inline constexpr int kPbTemporary = -1;       // try again later
inline constexpr int kPbNoSuchFile = -2;      // the file is not on the satellite
inline constexpr int kPbNotDownloadable = -3; // the file may not be downloaded
inline constexpr int kPbNoCommand = -4;       // the satellite does not do this request
// "temporary problem", "file not available", "file not downloadable", "command not
// available", else "error -n" (at most 23 characters).
const char* pb_error_text(int code, char (&buf)[24]);
// Whether asking again can change the answer.
inline bool pb_error_final(int code) { return code <= -2; }

// A response read: ok, or the refusal's code.
struct PbResponse {
  bool ok = false;
  int code = 0;
};
// Reads "OK CALL" or "NO -n CALL" addressed to `station` (a callsign without SSID; compared
// without regard to case); false when the text is neither or names another station.
bool parse_pb_response(const uint8_t* info, int len, const char* station, PbResponse& out);
// The satellite's side: the response text for `station`.
std::string format_pb_response(bool ok, int code, const char* station);

// A PB status frame read.
inline constexpr int kMaxPbEntries = 32;
struct PbStatus {
  enum class Kind { list, full, shut } kind = Kind::list;
  int count = 0;  // entries read, at most kMaxPbEntries
  struct Entry {
    char call[10] = {};
    bool directory = false;  // \D: waiting for directory entries
  } entries[kMaxPbEntries];
  // Whether `station` (without SSID, any case) is on the queue.
  bool holds(const char* station) const;
};
// Reads a PB status frame: its destination callsign (PBLIST, PBFULL or PBSHUT) and text;
// false when it is not one.
bool parse_pb_status(const char* destination, const uint8_t* info, int len, PbStatus& out);
// The satellite's side: the status text for the stations queued ("PB Empty." for none).
std::string format_pb_status(const std::vector<std::pair<std::string, bool>>& queue);

// ---- The requester ----
// When to ask a PACSAT for what the station lacks: one request outstanding at a time, sent only
// while the satellite is heard, answered before the next (its OK or NO, then the station on the
// broadcast queue until it has been served), at most one a satellite in a settable interval,
// backing off while the queue is full, and never again for a file the satellite refused for good.
// No I/O and no clock of its own: every call says what time it is (steady ms).

struct RequesterOptions {
  int64_t interval_ms = 10000;      // at most one request a satellite in this long
  int64_t pass_end_ms = 60000;      // a satellite unheard this long: its pass is over, stop asking
  int64_t answer_wait_ms = 20000;   // no OK or NO in this long: the request was not heard
  int64_t queue_wait_ms = 120000;   // on the queue this long without being served: ask again
  int64_t full_backoff_ms = 60000;  // the queue full: ask again after this long
};

// What is to be asked for.
struct RequestWish {
  enum class Kind { directory, file } kind = Kind::directory;
  int satellite = 0;
  uint32_t file_number = 0;
  bool operator==(const RequestWish&) const = default;
};

// One request and what came of it, for the view.
struct RequestRecord {
  enum class Answer { sent, ok, queued, served, refused, unanswered, lost };
  RequestWish wish;
  Answer answer = Answer::sent;
  int code = 0;  // refused: the NO's code
};
// "sent", "OK", "on the queue", "served", "refused", "no answer", "line down".
const char* request_answer_name(RequestRecord::Answer a);

class Requester {
 public:
  // `station`: the station's callsign without SSID, as the satellite's answers name it.
  Requester(std::string station, RequesterOptions options = {});

  // A frame of `satellite` was heard.
  void heard(int satellite, int64_t now_ms);
  // The line went down (a request outstanding is lost and asked again once the line is back
  // and the satellite heard again) or came back.
  void line(bool up, int64_t now_ms);
  // An OK or NO addressed to the station.
  void response(int satellite, const PbResponse& r, int64_t now_ms);
  // A PB status frame.
  void pb_status(int satellite, const PbStatus& s, int64_t now_ms);

  // Asks for a file or the directory holes (the B view's R and A); a refused file is not asked
  // for again. False when it is not taken (refused before, or already waiting).
  bool want(const RequestWish& w);
  // Where wishes come from when none waits (--auto-fill): fills the wish for a satellite and
  // answers true, or false when there is nothing to ask.
  void set_auto_source(std::function<bool(int satellite, RequestWish&)> source) { auto_ = std::move(source); }

  // The request to send now, or false. The caller sends it and then calls sent().
  bool next(int64_t now_ms, RequestWish& out);
  void sent(const RequestWish& w, int64_t now_ms);
  // The steady time next() may next answer true, or -1 when only a frame or a call can change it.
  int64_t due(int64_t now_ms) const;

  bool refused(int satellite, uint32_t file_number) const { return refused_.count({satellite, file_number}) != 0; }
  bool outstanding() const { return outstanding_; }
  // The latest requests, newest last (at most kHistory).
  static constexpr std::size_t kHistory = 32;
  const std::deque<RequestRecord>& history() const { return history_; }

 private:
  bool heard_now(int satellite, int64_t now_ms) const;
  void finish(RequestRecord::Answer a, int code = 0);

  std::string station_;
  RequesterOptions opt_;
  std::function<bool(int, RequestWish&)> auto_;
  std::deque<RequestWish> wishes_;
  std::set<std::pair<int, uint32_t>> refused_;
  std::deque<RequestRecord> history_;
  int64_t heard_ms_[4] = {-1, -1, -1, -1};
  int64_t last_sent_ms_[4] = {-1, -1, -1, -1};
  int64_t full_until_ms_[4] = {-1, -1, -1, -1};
  bool line_up_ = true;
  int64_t line_up_ms_ = -1;       // when the line last came back
  bool outstanding_ = false;      // a request sent and not yet answered or served
  bool on_queue_ = false;         // its OK came (or the queue lists the station)
  int64_t outstanding_ms_ = 0;    // when it was sent, or when it went on the queue
  RequestWish current_;
};

}  // namespace satcon
