// The PACSAT collector: every broadcast frame heard or replayed is placed, into a directory of
// the satellites' files and into the files themselves, pass after pass and run after run.
//
// On disk, in the download folder, one folder per satellite (they number their files
// independently), files named by their number in hex, never by a name from the air:
//   <n>.act  the bytes of a file heard so far, each at its offset (sparse)
//   <n>.hol  the byte ranges of <n>.act that are held
//   <n>.dl   a complete file, written (temporary name, then rename) only once every byte is
//            held and its PFH's header and body checksums agree
// The directory is kept in memory, and in the archive's pacsat_files when one is given.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pacsat/pacsat.h"
#include "satellites/satellites.h"

namespace satcon {

// How much a satellite's partial files may take; past either bound the file heard longest ago
// is evicted (its pieces deleted), and each eviction counted.
struct PacsatLimits {
  std::size_t max_files = 1000;                   // partial files per satellite
  uint64_t max_piece_bytes = uint64_t{64} << 20;  // bytes of pieces per satellite
  std::size_t max_entries = 10000;                // directory entries per satellite
};

enum class PacsatState { directory, partial, complete, bad, evicted };
// "directory", "partial", "complete", "bad", "evicted".
const char* pacsat_state_name(PacsatState s);

// One file of the directory.
struct PacsatEntry {
  int satellite = 0;         // SatelliteIndex
  uint32_t file_number = 0;
  bool has_header = false;   // its PFH was read (from the file or a directory broadcast)
  std::string name, ext;     // as the PFH gives them; may hold any byte
  int64_t size = -1;         // -1 while not known
  int file_type = -1;
  int64_t create_time = -1, upload_time = -1;
  std::string source, destination, title, keywords;
  uint64_t bytes_held = 0;
  std::size_t holes = 0;
  PacsatState state = PacsatState::directory;
  int64_t heard_ms = 0;      // when a piece of it was last heard
};

// What the collector has done since it started.
struct PacsatCounts {
  uint64_t file_frames = 0;    // file broadcasts placed
  uint64_t dir_frames = 0;     // directory broadcasts placed
  uint64_t refused = 0;        // broadcasts refused (by reason in last_refusal)
  uint64_t completed = 0;      // files written complete
  uint64_t bad = 0;            // files whose checksums did not agree, or whose PFH did not read
  uint64_t evicted = 0;        // partial files dropped for the bounds
  uint64_t too_large = 0;      // files larger than a satellite's bound of pieces
  uint64_t write_errors = 0;   // pieces or files that could not be written
  uint64_t archive_errors = 0; // opens or saves of the directory that failed (tried again later)
  std::string last_refusal;    // the reason of the last refusal
  std::string last_error;      // the last write or archive failure
};

// What one frame was to the collector.
enum class PacsatOffer { not_broadcast, file_piece, dir_piece, refused };

// The directory as readers see it (the console's B view, satcon-decode, the web view).
class PacsatDirectory {
 public:
  virtual ~PacsatDirectory() = default;
  // Every entry, the one heard last first.
  virtual void entries(std::vector<PacsatEntry>& out) const = 0;
  // The path of a complete file of `satellite` numbered `file_number`; false when there is none.
  virtual bool complete_file(int satellite, uint32_t file_number, std::string& path) const = 0;
  // Changes whenever an entry changes, so a view redraws only then.
  virtual uint64_t generation() const = 0;
};

class PacsatCollector : public PacsatDirectory {
 public:
  // `folder`: the download folder. `archive_path`: the archive, or "" for none.
  PacsatCollector(std::string folder, PacsatLimits limits, std::string archive_path = {});
  ~PacsatCollector() override;
  PacsatCollector(const PacsatCollector&) = delete;
  PacsatCollector& operator=(const PacsatCollector&) = delete;

  // Takes up what an earlier run left in the folder (and the archive's directory). With
  // `create` the folders are made now, else only once the first piece comes (the console's
  // default folder is not made for a station that never hears a broadcast). False with
  // `error` when the folder cannot be used.
  bool open(std::string& error, bool create = true);

  // Places one AX.25 frame (as received, `len` bytes) when it is a broadcast: UI, PID BBh or
  // BDh. The satellite is the one its source callsign names (PACSAT, DOVE, WEBER, LUSAT, any
  // SSID); from any other station it is refused, so no ground station's frame lands in a
  // satellite's files. `time_ms`: when it was heard.
  PacsatOffer offer_frame(const uint8_t* frame, int len, int64_t time_ms);
  // The same for an information field already taken apart.
  PacsatOffer offer(int satellite, int pid, const uint8_t* info, int info_len, int64_t time_ms);

  // Writes the hole lists and the directory's changed entries; `now_ms` (steady) limits it to
  // once in `every_ms` unless `every_ms` is 0.
  void flush(int64_t now_ms = 0, int64_t every_ms = 0);
  // When flush(now, every_ms) would next write something (steady ms), or -1 when nothing waits:
  // an idle loop wakes then, so the last pieces of a burst are recorded without a next frame.
  int64_t next_flush_ms(int64_t every_ms) const { return unwritten_ ? last_flush_ms_ + every_ms : -1; }

  // The byte ranges held of a partial file (what a request asks the rest of); false when the
  // file is not being collected (complete, never heard, evicted).
  bool hole_list(int satellite, uint32_t file_number, HoleList& out) const;

  PacsatCounts counts() const { return counts_; }
  // Entries changed and not yet saved to the archive (0 without one).
  std::size_t archive_pending() const { return dirty_.size(); }
  const std::string& folder() const { return folder_; }

  void entries(std::vector<PacsatEntry>& out) const override;
  bool complete_file(int satellite, uint32_t file_number, std::string& path) const override;
  uint64_t generation() const override { return generation_; }

 private:
  using Key = std::pair<int, uint32_t>;
  struct Partial;
  struct DirPiece;

  PacsatEntry& entry(const Key& k, int64_t time_ms);
  void place_file_piece(const Key& k, const FileBroadcast& fb, int64_t time_ms);
  void place_dir_piece(const Key& k, const DirBroadcast& db, int64_t time_ms);
  void take_header(PacsatEntry& e, const Pfh& pfh);
  Partial* partial_for(const Key& k, int64_t time_ms);
  bool make_room(int satellite, uint64_t bytes, const Key& keep);
  void evict(Key k, PacsatState why);
  void try_header(const Key& k, Partial& p);
  void finish(const Key& k, Partial& p);
  void drop_pieces(const Key& k);
  void refuse(const char* why);
  void changed(const Key& k);
  void load_folder(int satellite);
  void load_archive();
  std::string path(const Key& k, const char* ext) const;
  bool write_holes(const Key& k, const Partial& p);
  bool make_folders(std::string& error);

  std::string folder_;
  PacsatLimits limits_;
  std::string archive_path_;
  std::map<Key, PacsatEntry> entries_;
  std::map<Key, std::unique_ptr<Partial>> partials_;
  std::map<Key, std::unique_ptr<DirPiece>> dir_pieces_;
  std::set<Key> dirty_;           // entries not yet in the archive
  uint64_t piece_bytes_[kSatelliteCount] = {};  // bytes of pieces held, per satellite
  std::size_t partial_count_[kSatelliteCount] = {};
  std::size_t entry_count_[kSatelliteCount] = {};
  uint64_t heard_seq_ = 0;        // orders partial files by when they were last heard
  uint64_t generation_ = 0;
  int64_t last_flush_ms_ = 0;
  bool folders_made_ = false;
  bool unwritten_ = false;        // hole lists or entries changed since the last flush
  PacsatCounts counts_;
  struct Archive;
  std::unique_ptr<Archive> archive_;
};

// The download folder the console uses when none is given: $XDG_DATA_HOME/satcon/pacsat, else
// $HOME/.local/share/satcon/pacsat; "" when neither is set.
std::string default_pacsat_folder();

}  // namespace satcon
