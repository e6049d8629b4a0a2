// The PACSAT collector: broadcast pieces into files on disk, PFHs into the directory.
#include "pacsat/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "ax25/frame.h"

namespace satcon {

namespace {

// A PFH is read from at most this much of a file's start (its body offset is 16 bits).
constexpr std::size_t kMaxHeaderRead = 65536;
// A directory broadcast's PFH is assembled in at most this many bytes, and at most this many at
// once (the oldest given up), so endless new numbers take bounded memory.
constexpr std::size_t kMaxDirPfh = 8192;
// Together with kMaxDirPfh this bounds the assembly buffers at 64 times 8192 bytes, or 512 KiB,
// over all satellites.
constexpr std::size_t kMaxDirPieces = 64;
// How long the directory waits for another connection's lock on the archive: while opening (the
// archive's writer may be creating it at the same moment), and on a save from the receive path,
// which tries again later rather than wait.
constexpr int kArchiveOpenWaitMs = 5000;
constexpr int kArchiveBusyMs = 100;

// The match is exact and case-sensitive. An unknown call gives -1, which offer() refuses and
// load_archive() skips.
int satellite_of(const char* call) {
  for (int i = 0; i < kSatelliteCount; ++i)
    if (std::strcmp(call, satellite_name(i)) == 0) return i;
  return -1;
}

// pwrite may write less than asked, so the loop goes on from where it stopped. Writing at an
// offset lets pieces arrive in any order; a gap before a piece reads as zeros, so only the hole
// list tells what is really held.
bool write_all(int fd, const uint8_t* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

// Reads up to `n` bytes from the start of `path`; what it read, or -1.
ssize_t read_start(const std::string& path, uint8_t* buf, std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // A read error after some bytes ends the loop and gives a short count, not -1, so a caller that
  // needs the whole file must compare the count, as finish() does.
  return static_cast<ssize_t>(got);
}

// Writes `text` to `path` by a temporary name and a rename, so a reader (or a later run after a
// kill) sees the old or the new, never half.
bool replace_file(const std::string& path, const uint8_t* bytes, std::size_t n, bool sync) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes, n, 0);
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an empty file. finish() asks for this; hole lists go without it.
  if (ok && sync) ok = ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write; its own error
  // counts as a failure too.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// "1a2b" and an extension: a name this module made, and its number.
bool parse_name(const char* name, uint32_t& number, std::string& ext) {
  const char* dot = std::strchr(name, '.');
  // Eight hex digits fill 32 bits, so a longer name would overflow the number. A leading dot is
  // refused, which covers "." and "..".
  if (dot == nullptr || dot == name || dot - name > 8) return false;
  uint32_t n = 0;
  for (const char* p = name; p < dot; ++p) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    // Four bits a digit: "1a2b" gives 0x1a2b, or 6699. Upper-case letters are refused because
    // path() writes lower case.
    n = (n << 4) | static_cast<uint32_t>(v);
  }
  number = n;
  // Everything after the first dot counts, so "1a2b.dl.tmp" gives "dl.tmp", the form load_folder()
  // looks for when it removes interrupted writes.
  ext = dot + 1;
  return true;
}

}  // namespace

// These words are also stored as the state in archive rows, and load_archive() compares against
// "bad" and "evicted", so changing one changes how rows already saved are read.
const char* pacsat_state_name(PacsatState s) {
  switch (s) {
    case PacsatState::directory: return "directory";
    case PacsatState::partial: return "partial";
    case PacsatState::complete: return "complete";
    case PacsatState::bad: return "bad";
    case PacsatState::evicted: return "evicted";
  }
  return "?";
}

// XDG_DATA_HOME counts only as an absolute path; otherwise HOME is used. With neither the result
// is empty, which open() turns into an error message.
std::string default_pacsat_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/satcon/pacsat";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/satcon/pacsat";
  return {};
}

// A file still being collected: its ranges held, with the bytes themselves in the .act file. The
// object lives in partials_ and is destroyed by evict(), so a reference to it must not be used
// after a call that may evict.
struct PacsatCollector::Partial {
  HoleList holes;
  uint64_t heard = 0;         // heard_seq_ when a piece last came
  // Set when the ranges in memory are newer than the .hol file; flush() clears it once the list is
  // written.
  bool holes_dirty = false;
  uint64_t header_tried = 0;  // length of the first range when the PFH was last tried
  bool header_ok = false;
};

// A PFH being put together in memory from directory broadcasts. The buffer has its full size from
// the start, so a piece can be copied to its offset before the ones in front of it have come.
struct PacsatCollector::DirPiece {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kMaxDirPfh);
  HoleList held;
  uint64_t heard = 0;
};

struct PacsatCollector::Archive {
  ArchivePacsatDirectory store;
  // Stays false until the store has opened, and flush() tries again as long as it is false.
  bool open = false;
};

PacsatCollector::PacsatCollector(std::string folder, PacsatLimits limits, std::string archive_path)
    : folder_(std::move(folder)), limits_(limits), archive_path_(std::move(archive_path)) {}

PacsatCollector::~PacsatCollector() { flush(); }

// Lower-case hex without leading zeros, the form parse_name() reads back. The longest name used
// here, "/ffffffff.act", fits the buffer with room to spare.
std::string PacsatCollector::path(const Key& k, const char* ext) const {
  char name[24];
  std::snprintf(name, sizeof name, "/%x.%s", static_cast<unsigned>(k.second), ext);
  return folder_ + "/" + satellite_name(k.first) + name;
}

bool PacsatCollector::make_folders(std::string& error) {
  if (folders_made_) return true;
  auto make_dir = [&](const std::string& d) {
    // EEXIST is also what mkdir gives for a plain file or a symbolic link, so lstat has to confirm
    // a real directory.
    if (::mkdir(d.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
      errno = ENOTDIR;
    }
    error = d + ": " + std::strerror(errno);
    return false;
  };
  // The parents of a default folder may not exist yet.
  for (std::size_t at = folder_.find('/', 1); at != std::string::npos; at = folder_.find('/', at + 1))
    ::mkdir(folder_.substr(0, at).c_str(), 0755);
  if (!make_dir(folder_)) return false;
  for (int s = 0; s < kSatelliteCount; ++s)
    if (!make_dir(folder_ + "/" + satellite_name(s))) return false;
  folders_made_ = true;
  return true;
}

bool PacsatCollector::open(std::string& error, bool create) {
  if (folder_.empty()) {
    error = "no download folder (set XDG_DATA_HOME or HOME, or give --pacsat-dir)";
    return false;
  }
  struct stat st {};
  const bool there = ::stat(folder_.c_str(), &st) == 0;
  if (there && !S_ISDIR(st.st_mode)) {
    error = folder_ + ": " + std::strerror(ENOTDIR);
    return false;
  }
  // Without `create`, a missing folder is left missing and is made when the first file piece has
  // to be written.
  if ((create || there) && !make_folders(error)) return false;
  // The folder is read before the archive because load_archive() skips keys that already have an
  // entry: files on disk count for more than a saved row.
  if (folders_made_)
    for (int s = 0; s < kSatelliteCount; ++s) load_folder(s);
  if (!archive_path_.empty()) {
    archive_ = std::make_unique<Archive>();
    load_archive();
  }
  return true;
}

void PacsatCollector::load_folder(int satellite) {
  const std::string dir = folder_ + "/" + satellite_name(satellite);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are gathered first, since the work below renames and removes files in this same
  // directory.
  std::vector<std::pair<uint32_t, std::string>> names;
  while (const dirent* de = ::readdir(d)) {
    uint32_t n;
    std::string ext;
    if (!parse_name(de->d_name, n, ext)) continue;
    if (ext == "dl.tmp" || ext == "hol.tmp") {
      ::unlink((dir + "/" + de->d_name).c_str());  // a write a kill interrupted
      continue;
    }
    if (ext == "dl" || ext == "hol") names.emplace_back(n, ext);
  }
  ::closedir(d);
  // For equal numbers "dl" sorts before "hol", so a complete file is known before its leftover
  // hole list is looked at.
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> buf(kMaxHeaderRead);
  for (const auto& [n, ext] : names) {
    const Key k{satellite, n};
    if (ext == "dl") {
      const ssize_t got = read_start(path(k, "dl"), buf.data(), buf.size());
      Pfh pfh;
      // Only the header is parsed; the full check was done before the file got its .dl name. One
      // that does not parse gets no entry and stays on disk.
      if (got <= 0 || parse_pfh(buf.data(), static_cast<std::size_t>(got), pfh) != PfhError::none) continue;
      PacsatEntry& e = entry(k, 0);
      take_header(e, pfh);
      e.state = PacsatState::complete;
      e.bytes_held = pfh.file_size;
      e.holes = 0;
      partials_.erase(k);
      // A kill between the complete file's rename and the removal of its pieces leaves them.
      drop_pieces(k);
      continue;
    }
    if (entries_.count(k) != 0 && entries_[k].state == PacsatState::complete) continue;
    // A hole list: "size N" or "size -", then one held range "B E" a line.
    FILE* f = std::fopen(path(k, "hol").c_str(), "re");
    if (f == nullptr) continue;
    struct stat st {};
    // st also gives the size and the modification time used below, and both are read only when
    // this test has passed.
    const bool have_act = ::lstat(path(k, "act").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    auto p = std::make_unique<Partial>();
    char line[64];
    long long size = -1;
    if (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "size ", 5) == 0 && line[5] != '-')
      size = std::atoll(line + 5);
    // With "size -" or a size above the limit the length stays unknown, and the PFH or a last
    // piece may supply it later.
    if (size >= 0 && static_cast<uint64_t>(size) <= limits_.max_piece_bytes) p->holes.set_size(static_cast<uint64_t>(size));
    unsigned long long b, e;
    while (have_act && std::fscanf(f, "%llu %llu", &b, &e) == 2) {
      // What the pieces file does not reach is not held, whatever the list says.
      e = std::min<unsigned long long>(e, static_cast<unsigned long long>(st.st_size));
      if (b < e && b <= UINT32_MAX) p->holes.add(static_cast<uint32_t>(b), e);
    }
    std::fclose(f);
    if (!have_act || p->holes.bytes_held() == 0) {
      drop_pieces(k);
      continue;
    }
    // The modification time is in seconds, the entry's heard time in milliseconds; it tells when a
    // piece was last written.
    PacsatEntry& en = entry(k, static_cast<int64_t>(st.st_mtime) * 1000);
    en.state = PacsatState::partial;
    en.bytes_held = p->holes.bytes_held();
    en.holes = p->holes.hole_count();
    en.size = p->holes.size();
    // piece_bytes_ must equal the sum of bytes held by this satellite's partial files, and
    // partial_count_ their number; make_room() and partial_for() decide by them.
    piece_bytes_[satellite] += p->holes.bytes_held();
    ++partial_count_[satellite];
    // The true order of hearing is not on disk, so loaded files rank by file number, and anything
    // heard from now on ranks after them.
    p->heard = ++heard_seq_;
    Partial& ref = *p;
    partials_[k] = std::move(p);
    try_header(k, ref);
    // try_header() may have evicted the file and destroyed what `ref` points to, so it is looked
    // up again.
    auto it = partials_.find(k);
    if (it != partials_.end() && it->second->holes.complete()) finish(k, *it->second);
  }
}

void PacsatCollector::load_archive() {
  // `open` stays false on failure, so the collector works on without the archive and a later
  // flush() comes back here.
  if (!archive_->store.open(archive_path_, kArchiveOpenWaitMs, kArchiveBusyMs)) {
    ++counts_.archive_errors;
    counts_.last_error = "archive: " + archive_->store.error();
    return;
  }
  archive_->open = true;
  std::vector<ArchivedPacsatFile> rows;
  if (!archive_->store.load(rows)) return;
  for (const ArchivedPacsatFile& r : rows) {
    const int s = satellite_of(r.satellite.c_str());
    // The row's number is wider than 32 bits, so it is checked before the cast; a satellite name
    // not in the table is skipped too.
    if (s < 0 || r.file_number < 0 || r.file_number > UINT32_MAX) continue;
    const Key k{s, static_cast<uint32_t>(r.file_number)};
    // When flush() gets here after a late open, this also keeps entries heard in the meantime from
    // being overwritten by old rows.
    if (entries_.count(k) != 0) continue;  // the folder knows better
    PacsatEntry& e = entry(k, r.heard_ms);
    e.has_header = !r.name.empty() || r.size >= 0;
    e.name = r.name;
    e.ext = r.ext;
    e.size = r.size;
    e.file_type = r.file_type;
    e.create_time = r.create_time;
    e.upload_time = r.upload_time;
    e.source = r.source;
    e.destination = r.destination;
    e.title = r.title;
    e.keywords = r.keywords;
    // Pieces not in the folder are gone: only the directory's knowledge remains.
    e.state = r.state == "bad" || r.state == "evicted" ? (r.state == "bad" ? PacsatState::bad : PacsatState::evicted)
                                                        : PacsatState::directory;
    e.bytes_held = 0;
    e.holes = 0;
    dirty_.erase(k);
  }
}

// Finds the entry or makes it; time_ms is used only for a new one. Making one may remove another
// entry of the same satellite, so a reference to a different entry should not be held across this
// call.
PacsatEntry& PacsatCollector::entry(const Key& k, int64_t time_ms) {
  auto it = entries_.find(k);
  if (it != entries_.end()) return it->second;
  if (entry_count_[k.first] >= limits_.max_entries) {
    // The entry heard longest ago that has no pieces on the way goes.
    auto oldest = entries_.end();
    // Entries with pieces on the way are passed over, because removing one would leave a download
    // without its entry. If all are of that kind nothing goes, and the count is allowed past the
    // limit.
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->first.first == k.first && partials_.count(e->first) == 0 &&
          (oldest == entries_.end() || e->second.heard_ms < oldest->second.heard_ms))
        oldest = e;
    if (oldest != entries_.end()) {
      // The key leaves dirty_ too, since there is no longer an entry to save.
      dirty_.erase(oldest->first);
      entries_.erase(oldest);
      --entry_count_[k.first];
    }
  }
  PacsatEntry& e = entries_[k];
  e.satellite = k.first;
  e.file_number = k.second;
  e.heard_ms = time_ms;
  ++entry_count_[k.first];
  return e;
}

// To be called after an entry's state or contents change: the generation moves, and with an
// archive the key waits in dirty_ for the next flush().
void PacsatCollector::changed(const Key& k) {
  ++generation_;
  if (archive_) {
    dirty_.insert(k);
    unwritten_ = true;
  }
}

void PacsatCollector::refuse(const char* why) {
  ++counts_.refused;
  counts_.last_refusal = why;
}

PacsatOffer PacsatCollector::offer_frame(const uint8_t* frame, int len, int64_t time_ms) {
  FrameFields f;
  parse_frame_fields(frame, len, f);
  // AX.25 puts the destination first and the source second, so addresses[1] is the sender, here
  // the satellite. The count is tested before it is read.
  if (f.kind != ControlKind::ui || (f.pid != kPidFileBroadcast && f.pid != kPidDirBroadcast) || f.address_count < 2)
    return PacsatOffer::not_broadcast;
  return offer(satellite_of(f.addresses[1].call), f.pid, frame + f.info_offset, f.info_len, time_ms);
}

PacsatOffer PacsatCollector::offer(int satellite, int pid, const uint8_t* info, int info_len, int64_t time_ms) {
  if (pid != kPidFileBroadcast && pid != kPidDirBroadcast) return PacsatOffer::not_broadcast;
  if (satellite < 0 || satellite >= 4) {
    refuse("no satellite");
    return PacsatOffer::refused;
  }
  if (pid == kPidFileBroadcast) {
    FileBroadcast fb;
    const BroadcastError e = parse_file_broadcast(info, info_len, fb);
    if (e != BroadcastError::none) {
      refuse(broadcast_error_name(e));
      return PacsatOffer::refused;
    }
    ++counts_.file_frames;
    place_file_piece({satellite, fb.file_number}, fb, time_ms);
    // Means that the frame parsed as a piece, not that it was stored: place_file_piece() may still
    // drop it and count why.
    return PacsatOffer::file_piece;
  }
  DirBroadcast db;
  const BroadcastError e = parse_dir_broadcast(info, info_len, db);
  if (e != BroadcastError::none) {
    refuse(broadcast_error_name(e));
    return PacsatOffer::refused;
  }
  ++counts_.dir_frames;
  place_dir_piece({satellite, db.file_number}, db, time_ms);
  return PacsatOffer::dir_piece;
}

// Copies only what the header says. State, bytes held and heard time belong to the callers.
// Without the extended part there is no upload time, which is kept as -1.
void PacsatCollector::take_header(PacsatEntry& e, const Pfh& pfh) {
  e.has_header = true;
  e.name = pfh.name.text;
  e.ext = pfh.ext.text;
  e.size = pfh.file_size;
  e.file_type = pfh.file_type;
  e.create_time = pfh.create_time;
  e.upload_time = pfh.extended ? static_cast<int64_t>(pfh.upload_time) : -1;
  e.source = pfh.source.text;
  e.destination = pfh.destination.text;
  e.title = pfh.title.text;
  e.keywords = pfh.keywords.text;
}

void PacsatCollector::place_dir_piece(const Key& k, const DirBroadcast& db, int64_t time_ms) {
  auto found = entries_.find(k);
  if (found != entries_.end() && found->second.has_header) {
    found->second.heard_ms = time_ms;
    return;  // the directory has this header already
  }
  // Both numbers are widened before the sum so it cannot wrap. The memcpy below relies on this
  // test to stay inside the buffer.
  if (static_cast<uint64_t>(db.offset) + static_cast<uint64_t>(db.data_len) > kMaxDirPfh) {
    refuse("header past its bound");
    return;
  }
  auto it = dir_pieces_.find(k);
  if (it == dir_pieces_.end()) {
    if (dir_pieces_.size() >= kMaxDirPieces) {
      // Oldest means the lowest `heard`, the assembly that has gone longest without a piece; the
      // table is shared by all satellites.
      auto oldest = std::min_element(dir_pieces_.begin(), dir_pieces_.end(),
                                     [](const auto& a, const auto& b) { return a.second->heard < b.second->heard; });
      dir_pieces_.erase(oldest);
    }
    it = dir_pieces_.emplace(k, std::make_unique<DirPiece>()).first;
  }
  DirPiece& d = *it->second;
  d.heard = ++heard_seq_;
  std::memcpy(d.bytes.data() + db.offset, db.data, static_cast<std::size_t>(db.data_len));
  d.held.add(db.offset, uint64_t{db.offset} + static_cast<uint64_t>(db.data_len));
  // The last piece fixes the PFH's length: offset 244 with 56 bytes makes it 300.
  if (db.last) d.held.set_size(uint64_t{db.offset} + static_cast<uint64_t>(db.data_len));
  const auto& r = d.held.ranges();
  // Parsing needs an unbroken run from byte 0, and r.front().second is that run's length.
  if (r.empty() || r.front().first != 0) return;
  Pfh pfh;
  const PfhError pe = parse_pfh(d.bytes.data(), static_cast<std::size_t>(r.front().second), pfh);
  // A header cut short may still grow, so it waits. Once all pieces are there it cannot, and the
  // same result is then refused.
  if (pe == PfhError::incomplete && !d.held.complete()) return;
  // `d` and `r` refer to what is erased here and must not be used below. Good or bad, the assembly
  // is finished; after a bad one the next piece starts anew.
  dir_pieces_.erase(it);
  if (pe != PfhError::none) {
    refuse(pfh_error_name(pe));
    return;
  }
  PacsatEntry& e = entry(k, time_ms);
  take_header(e, pfh);
  e.heard_ms = time_ms;
  auto p = partials_.find(k);
  // Pieces of the file may have come before its header. Now that the size is known, the holes can
  // be counted up to the end, and the file may turn out to be complete.
  if (p != partials_.end() && pfh.file_size <= limits_.max_piece_bytes) {
    const uint64_t before = p->second->holes.bytes_held();
    p->second->holes.set_size(pfh.file_size);
    // Takes off what set_size() dropped past the end: 5000 bytes held and a size of 4800 lower the
    // total by 200.
    piece_bytes_[k.first] -= before - p->second->holes.bytes_held();
    e.bytes_held = p->second->holes.bytes_held();
    e.holes = p->second->holes.hole_count();
    if (p->second->holes.complete()) finish(k, *p->second);
  }
  changed(k);
}

// Finds or starts the collection of a file. At the limit of files the satellite's longest-silent
// one is evicted first; the result is null only when there is none to evict.
PacsatCollector::Partial* PacsatCollector::partial_for(const Key& k, int64_t time_ms) {
  auto it = partials_.find(k);
  if (it != partials_.end()) return it->second.get();
  if (partial_count_[k.first] >= limits_.max_files) {
    auto oldest = partials_.end();
    for (auto p = partials_.begin(); p != partials_.end(); ++p)
      if (p->first.first == k.first && (oldest == partials_.end() || p->second->heard < oldest->second->heard))
        oldest = p;
    if (oldest == partials_.end()) return nullptr;
    evict(oldest->first, PacsatState::evicted);
  }
  auto p = std::make_unique<Partial>();
  PacsatEntry& e = entry(k, time_ms);
  // A size the directory gave is the file's size from its start.
  if (e.has_header && e.size >= 0 && static_cast<uint64_t>(e.size) <= limits_.max_piece_bytes)
    p->holes.set_size(static_cast<uint64_t>(e.size));
  Partial* raw = p.get();
  partials_[k] = std::move(p);
  ++partial_count_[k.first];
  return raw;
}

// Evicts this satellite's longest-silent files until the bytes fit, never `keep`, whose Partial
// the caller is still using. With a limit of 1000, 900 held and 244 to come, evicting a file of
// 300 leaves 844, which fits. False means that `keep` alone is too much.
bool PacsatCollector::make_room(int satellite, uint64_t bytes, const Key& keep) {
  while (piece_bytes_[satellite] + bytes > limits_.max_piece_bytes) {
    auto oldest = partials_.end();
    for (auto p = partials_.begin(); p != partials_.end(); ++p)
      if (p->first.first == satellite && p->first != keep &&
          (oldest == partials_.end() || p->second->heard < oldest->second->heard))
        oldest = p;
    if (oldest == partials_.end()) return false;
    evict(oldest->first, PacsatState::evicted);
  }
  return true;
}

// Errors are ignored because either file may not exist. The .dl file is not touched, so this may
// follow a completed download.
void PacsatCollector::drop_pieces(const Key& k) {
  ::unlink(path(k, "act").c_str());
  ::unlink(path(k, "hol").c_str());
}

void PacsatCollector::evict(Key k, PacsatState why) {  // k by value: callers pass a key inside the map
  auto it = partials_.find(k);
  if (it == partials_.end()) return;
  // The totals must be taken down before the erase, while the hole list still exists.
  piece_bytes_[k.first] -= it->second->holes.bytes_held();
  --partial_count_[k.first];
  partials_.erase(it);
  drop_pieces(k);
  auto e = entries_.find(k);
  if (e != entries_.end()) {
    e->second.state = why;
    e->second.bytes_held = 0;
    e->second.holes = 0;
  }
  // finish() and the bad-file paths come through here too, so only a real eviction is counted.
  if (why == PacsatState::evicted) ++counts_.evicted;
  changed(k);
}

void PacsatCollector::place_file_piece(const Key& k, const FileBroadcast& fb, int64_t time_ms) {
  auto found = entries_.find(k);
  // A satellite repeats its files, so pieces of a complete one only refresh its heard time.
  if (found != entries_.end() && found->second.state == PacsatState::complete) {
    found->second.heard_ms = time_ms;
    return;  // kept already
  }
  const uint64_t end = uint64_t{fb.offset} + static_cast<uint64_t>(fb.data_len);
  if (end > limits_.max_piece_bytes) {
    ++counts_.too_large;
    refuse("piece past the bound of pieces");
    return;
  }
  // An empty piece tells nothing unless it is marked last; then its offset still gives the file's
  // size.
  if (fb.data_len == 0 && !fb.last) return;
  Partial* p = partial_for(k, time_ms);
  if (p == nullptr) return;
  const int64_t size = p->holes.size();
  // With a size of 1000, a piece of 10 bytes at 1000 is refused, an empty last piece at 1000
  // passes, and one from 900 to 1100 passes because its start is inside.
  if (size != HoleList::kUnknown && end > static_cast<uint64_t>(size) && fb.offset >= size) {
    refuse("piece past the file's end");
    return;
  }
  // The piece's whole length is asked for, even if part of it is held already. Other files may be
  // evicted but not this one, so p stays valid.
  if (!make_room(k.first, static_cast<uint64_t>(fb.data_len), k)) {
    ++counts_.too_large;
    evict(k, PacsatState::evicted);
    return;
  }
  if (std::string why; !make_folders(why)) {
    ++counts_.write_errors;
    counts_.last_error = why;
    return;
  }
  // Bytes go to the file before the range is marked held. After a failed write the range is still
  // a hole, and a later repeat of the piece can fill it.
  if (fb.data_len > 0) {
    const int fd = ::open(path(k, "act").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool ok = fd >= 0 && write_all(fd, fb.data, static_cast<std::size_t>(fb.data_len), static_cast<off_t>(fb.offset));
    // Saved at once because close may change errno before the message is built.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ++counts_.write_errors;
      counts_.last_error = path(k, "act") + ": " + std::strerror(err);
      return;
    }
  }
  const uint64_t before = p->holes.bytes_held();
  p->holes.add(fb.offset, end);
  if (fb.last) p->holes.set_size(end);
  // The difference is added, not the piece's length, so an overlap counts once: 0 to 500 held plus
  // a piece from 400 to 700 adds 200.
  piece_bytes_[k.first] = piece_bytes_[k.first] - before + p->holes.bytes_held();
  p->heard = ++heard_seq_;
  p->holes_dirty = true;
  unwritten_ = true;
  PacsatEntry& e = entry(k, time_ms);
  e.state = PacsatState::partial;
  e.heard_ms = time_ms;
  // Once a PFH has been read its size stands, and the hole list's idea of the size no longer
  // replaces it.
  if (!e.has_header) e.size = p->holes.size();
  e.bytes_held = p->holes.bytes_held();
  e.holes = p->holes.hole_count();
  changed(k);
  try_header(k, *p);
  // try_header() may have evicted the file, which leaves p dangling, so the map is asked again
  // before finish().
  auto it = partials_.find(k);
  if (it != partials_.end() && it->second->holes.complete()) finish(k, *it->second);
}

// Looks for the PFH at the start of the pieces. Runs only when the unbroken range from byte 0 has
// grown since the last try, so pieces landing elsewhere cost no read. It may evict the file; then
// `p` is gone on return.
void PacsatCollector::try_header(const Key& k, Partial& p) {
  if (p.header_ok) return;
  const auto& r = p.holes.ranges();
  if (r.empty() || r.front().first != 0 || r.front().second <= p.header_tried) return;
  p.header_tried = r.front().second;
  std::vector<uint8_t> buf(std::min<uint64_t>(r.front().second, kMaxHeaderRead));
  const ssize_t got = read_start(path(k, "act"), buf.data(), buf.size());
  if (got <= 0) return;
  Pfh pfh;
  const PfhError e = parse_pfh(buf.data(), static_cast<std::size_t>(got), pfh);
  // A header still cut short waits for more bytes, but not beyond kMaxHeaderRead: at that length
  // an incomplete result goes on to be treated as bad.
  if (e == PfhError::incomplete && static_cast<std::size_t>(got) < kMaxHeaderRead) return;
  PacsatEntry& en = entry(k, 0);
  if (e != PfhError::none || pfh.file_size < static_cast<uint32_t>(pfh.header_len)) {
    ++counts_.bad;
    counts_.last_refusal = e != PfhError::none ? pfh_error_name(e) : "size smaller than its header";
    evict(k, PacsatState::bad);
    return;
  }
  if (pfh.file_size > limits_.max_piece_bytes) {
    ++counts_.too_large;
    // The file is too big to collect, but its header is kept, so the directory can still list it.
    take_header(en, pfh);
    evict(k, PacsatState::evicted);
    return;
  }
  p.header_ok = true;
  take_header(en, pfh);
  const uint64_t before = p.holes.bytes_held();
  // The header's size becomes the end of the file, and the byte total follows whatever set_size()
  // drops beyond it.
  p.holes.set_size(pfh.file_size);
  piece_bytes_[k.first] -= before - p.holes.bytes_held();
  en.bytes_held = p.holes.bytes_held();
  en.holes = p.holes.hole_count();
  changed(k);
}

// Called when the hole list is complete, so the size is known; the places that set it keep it
// within max_piece_bytes, which bounds this buffer. The whole file is checked before it gets its
// .dl name.
void PacsatCollector::finish(const Key& k, Partial& p) {
  const uint64_t size = static_cast<uint64_t>(p.holes.size());
  std::vector<uint8_t> bytes(size);
  const ssize_t got = read_start(path(k, "act"), bytes.data(), bytes.size());
  Pfh pfh;
  const PfhError e = got == static_cast<ssize_t>(size) ? check_pacsat_file(bytes.data(), bytes.size(), pfh)
                                                        : PfhError::incomplete;
  if (e != PfhError::none) {
    ++counts_.bad;
    counts_.last_refusal = pfh_error_name(e);
    // A failed check does not tell which piece is wrong, so all are thrown away and the file
    // starts again from its next piece.
    evict(k, PacsatState::bad);
    return;
  }
  if (!replace_file(path(k, "dl"), bytes.data(), bytes.size(), true)) {
    ++counts_.write_errors;
    counts_.last_error = path(k, "dl") + ": " + std::strerror(errno);
    return;  // the pieces stay; the next piece of it tries again
  }
  ++counts_.completed;
  PacsatEntry& en = entry(k, 0);
  take_header(en, pfh);
  // Used here to release the pieces and their counts, and only after the .dl file is in place. It
  // sets the entry's bytes to 0, so the three lines below must come after it. It also destroys
  // `p`.
  evict(k, PacsatState::complete);
  en.state = PacsatState::complete;
  en.bytes_held = size;
  en.holes = 0;
}

bool PacsatCollector::write_holes(const Key& k, const Partial& p) {
  // The form load_folder() reads back, such as "size 1000", then "0 244" and "488 732" on lines of
  // their own. Each end is exclusive, so 244 to 488 is a hole there.
  std::string text = p.holes.size() == HoleList::kUnknown ? "size -\n" : "size " + std::to_string(p.holes.size()) + "\n";
  for (const auto& r : p.holes.ranges()) text += std::to_string(r.first) + " " + std::to_string(r.second) + "\n";
  return replace_file(path(k, "hol"), reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

void PacsatCollector::flush(int64_t now_ms, int64_t every_ms) {
  // With every_ms at zero or less the flush is done at once; otherwise calls that come too soon
  // return without writing.
  if (every_ms > 0 && now_ms - last_flush_ms_ < every_ms) return;
  last_flush_ms_ = now_ms;
  bool left = false;  // a hole list that could not be written is tried again at the next flush
  for (auto& [k, p] : partials_) {
    if (!p->holes_dirty) continue;
    if (write_holes(k, *p)) {
      p->holes_dirty = false;
    } else {
      left = true;
      ++counts_.write_errors;
      counts_.last_error = path(k, "hol") + ": " + std::strerror(errno);
    }
  }
  unwritten_ = left || !dirty_.empty();
  if (!archive_ || dirty_.empty()) return;
  // The archive could not be opened earlier. A new attempt merges its rows into the entries before
  // anything is saved.
  if (!archive_->open) {
    load_archive();
    if (!archive_->open) return;
  }
  std::vector<ArchivedPacsatFile> rows;
  rows.reserve(dirty_.size());
  for (const Key& k : dirty_) {
    auto it = entries_.find(k);
    // No entry is left for this key, so there is nothing to write.
    if (it == entries_.end()) continue;
    const PacsatEntry& e = it->second;
    ArchivedPacsatFile r;
    r.satellite = satellite_name(k.first);
    r.file_number = k.second;
    r.name = e.name;
    r.ext = e.ext;
    r.size = e.size;
    r.file_type = e.file_type;
    r.create_time = e.create_time;
    r.upload_time = e.upload_time;
    r.source = e.source;
    r.destination = e.destination;
    r.title = e.title;
    r.keywords = e.keywords;
    r.bytes_held = static_cast<int64_t>(e.bytes_held);
    r.holes = static_cast<int64_t>(e.holes);
    r.state = pacsat_state_name(e.state);
    r.heard_ms = e.heard_ms;
    rows.push_back(std::move(r));
  }
  // dirty_ is cleared only after a successful save. On failure the whole batch stays for the next
  // flush(), and unwritten_ is still true from above.
  if (archive_->store.save(rows)) {
    dirty_.clear();
    unwritten_ = left;
  } else {
    ++counts_.archive_errors;
    counts_.last_error = "archive: " + archive_->store.error();
  }
}

// Newest heard first; ties go by satellite, then by the higher file number, so the order does not
// jump between calls.
void PacsatCollector::entries(std::vector<PacsatEntry>& out) const {
  out.clear();
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const PacsatEntry& a, const PacsatEntry& b) {
    if (a.heard_ms != b.heard_ms) return a.heard_ms > b.heard_ms;
    if (a.satellite != b.satellite) return a.satellite < b.satellite;
    return a.file_number > b.file_number;
  });
}

// Answers from the entry's state and does not look at the disk, so the caller must still handle a
// failed open.
bool PacsatCollector::complete_file(int satellite, uint32_t file_number, std::string& out) const {
  auto it = entries_.find({satellite, file_number});
  if (it == entries_.end() || it->second.state != PacsatState::complete) return false;
  out = path(it->first, "dl");
  return true;
}

// Gives a copy, so pieces that arrive later do not change it. False once the file is complete or
// evicted, since its Partial is gone by then.
bool PacsatCollector::hole_list(int satellite, uint32_t file_number, HoleList& out) const {
  const auto it = partials_.find({satellite, file_number});
  if (it == partials_.end()) return false;
  out = it->second->holes;
  return true;
}

}  // namespace satcon
