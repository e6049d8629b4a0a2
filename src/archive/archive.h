// The telemetry archive: decoded telemetry and status frames kept in an SQLite file by a writer
// thread of its own, and read back as one channel's series for charts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "worker/worker.h"

namespace satcon {

// The schema this program writes (PRAGMA user_version). 0 is a file with no schema yet.
inline constexpr int kArchiveSchemaVersion = 3;

// Text fields of a record, terminator included; longer text is cut.
inline constexpr int kArchiveCallsignSize = 10;   // "CCCCCC-15"
inline constexpr int kArchiveSatelliteSize = 8;   // "PACSAT"
inline constexpr int kArchiveNameSize = 16;       // a calibration file's name field (15)
inline constexpr int kArchiveUnitsSize = 8;       // a calibration file's units (7)
// A frame's bytes as received: what FrameBuffer holds.
inline constexpr int kArchiveFrameBytes = 299;

enum class ArchivedKind : uint8_t { telemetry, status };

// A value's name and units: a calibration record's, or a status field's name (no units).
struct ArchiveLabel {
  char name[kArchiveNameSize] = {};
  char units[kArchiveUnitsSize] = {};
};
// The labels a frame's values name by index. Never changed once shared: the frames decoded
// with one calibration table share one list, so a frame carries numbers and not names.
using ArchiveLabels = std::vector<ArchiveLabel>;

// One decoded value of a frame.
struct ArchivedValue {
  int16_t channel = -1;     // telemetry channel number (0-255); -1 for a status field (keyed by name)
  uint16_t label = 0;       // its name and units: an index into the frame's labels
  unsigned raw = 0;         // the pair's raw byte, or the status field's number
  float value = 0;          // the engineering value as the grid computes it
  bool calibrated = false;  // false: no engineering value (no calibration record)
};

// One telemetry or status frame and its values, handed to the writer (which copies it).
struct ArchivedFrame {
  int64_t time_ms = 0;            // milliseconds since 1970-01-01 00:00 UTC
  bool time_recorded = false;     // true: the capture's timestamp; false: when it was received
  char satellite[kArchiveSatelliteSize] = {};
  char source[kArchiveCallsignSize] = {};
  char destination[kArchiveCallsignSize] = {};
  ArchivedKind kind = ArchivedKind::telemetry;
  uint8_t bytes[kArchiveFrameBytes] = {};
  int len = 0;
  std::shared_ptr<const ArchiveLabels> labels;  // what the values' labels index
  std::vector<ArchivedValue> values;            // in frame order

  // A value's name and units; a label past the list reads as empty.
  const ArchiveLabel& label_of(const ArchivedValue& v) const;
  // Empties the values and labels for the next frame, keeping the room they had.
  void clear_values();
};

// Length of a C string that may fill its whole field without a terminator.
std::size_t strnlen_bounded(const char* s, std::size_t max);

// Copies `text` into a fixed field, cut to fit, always terminated.
void set_archive_text(char* field, std::size_t size, std::string_view text);
template <std::size_t N>
void set_archive_text(char (&field)[N], std::string_view text) {
  set_archive_text(field, N, text);
}

// Sets the frame's bytes from the frame as received (before formatting changes it; at most 299
// kept) and its source and destination ("CALL-SSID", SSID in decimal) from its address field.
void set_archived_bytes(ArchivedFrame& frame, const uint8_t* bytes, int len);

// Starts the record of a frame of `satellite` for a record used from frame to frame: its time,
// kind and bytes as received (as set_archived_bytes sets them), and no values yet.
void start_archived_frame(ArchivedFrame& frame, ArchivedKind kind, std::string_view satellite, const uint8_t* bytes,
                          int len, int64_t time_ms, bool recorded);

// Appends a telemetry value (uncalibrated: no engineering value) or a status field, with a label
// of its own where the frame has none of that name and units yet.
void add_channel_value(ArchivedFrame& frame, int channel, std::string_view name, unsigned raw,
                       bool calibrated, float value, std::string_view units);
void add_status_value(ArchivedFrame& frame, std::string_view field, unsigned value);

// The labels of a calibration table of `records` channel records (any type with C string name
// and units fields): label k is record k's, and label `records` the empty one of a value
// without a record.
template <class RecordT>
std::shared_ptr<const ArchiveLabels> archive_labels_of(const RecordT* records, int count) {
  auto labels = std::make_shared<ArchiveLabels>(static_cast<std::size_t>(count) + 1);
  for (int k = 0; k < count; ++k) {
    const RecordT& r = records[k];
    ArchiveLabel& l = (*labels)[static_cast<std::size_t>(k)];
    set_archive_text(l.name, std::string_view(r.name, strnlen_bounded(r.name, sizeof r.name)));
    set_archive_text(l.units, std::string_view(r.units, strnlen_bounded(r.units, sizeof r.units)));
  }
  return labels;
}

// The labels of the calibration table in use (any type with `records` and a `generation`),
// made again only when the table is another one or has been loaded again.
template <class TableT>
class ArchiveTableLabels {
 public:
  const std::shared_ptr<const ArchiveLabels>& of(const TableT& table) {
    if (&table != table_ || table.generation != generation_ || !labels_) {
      constexpr int kRecords = static_cast<int>(sizeof table.records / sizeof table.records[0]);
      labels_ = archive_labels_of(table.records, kRecords);
      table_ = &table;
      generation_ = table.generation;
    }
    return labels_;
  }

 private:
  const TableT* table_ = nullptr;
  uint64_t generation_ = 0;
  std::shared_ptr<const ArchiveLabels> labels_;
};

// Appends the telemetry module's decoded values of a frame decoded with `table`: any type with
// channel, raw, calibrated, value and a record pointer into the table's records (none: no
// name, no units). The frame takes the table's labels.
template <class TableT, class TlmValueT>
void add_tlm_values(ArchivedFrame& frame, ArchiveTableLabels<TableT>& labels, const TableT& table,
                    const TlmValueT* values, int n) {
  frame.labels = labels.of(table);
  constexpr auto kNone = static_cast<uint16_t>(sizeof table.records / sizeof table.records[0]);
  const std::size_t at = frame.values.size();
  frame.values.resize(at + static_cast<std::size_t>(n < 0 ? 0 : n));
  ArchivedValue* out = frame.values.data() + at;
  for (int i = 0; i < n; ++i) {
    const auto& v = values[i];
    const bool own = v.record != nullptr && v.channel >= 0 && v.channel < kNone && v.record == &table.records[v.channel];
    out[i].channel = static_cast<int16_t>(v.channel < 0 ? 0 : v.channel);
    out[i].label = own ? static_cast<uint16_t>(v.channel) : kNone;
    out[i].raw = v.raw;
    out[i].value = v.calibrated ? v.value : 0.0f;
    out[i].calibrated = v.calibrated;
  }
}
// Appends the status fields: any type with a C string name and an unsigned value.
template <class StatusFieldT>
void add_status_fields(ArchivedFrame& frame, const StatusFieldT* fields, int n) {
  for (int i = 0; i < n; ++i) add_status_value(frame, fields[i].name != nullptr ? fields[i].name : "", fields[i].value);
}

// How the writer is doing, as the console shows it and satcon-decode reports it.
struct ArchiveState {
  bool ok = true;               // false while the archive cannot be written
  std::string reason;           // why not ("disk full", "read-only", ...); empty when ok
  bool locked = false;          // not ok because another program holds the file locked
  uint64_t frames_written = 0;  // frames committed with all their values
  uint64_t values_written = 0;
  uint64_t frames_duplicate = 0;  // frames the archive already held (same satellite, recorded time, bytes)
  uint64_t values_waiting = 0;    // handed over and not committed yet
  uint64_t values_dropped = 0;    // refused because the values waiting were at the bound
};

// "archive: <reason>, N values waiting, M values lost", or "" when there is nothing to tell.
std::string archive_status_text(const ArchiveState& state);
// For the final state of a closed writer: "archive: N values lost" (what was refused at the
// bound and what still waited), with "(<reason>)" when it could not be written; "" for none.
std::string archive_lost_text(const ArchiveState& final_state);

inline constexpr std::size_t kArchiveMaxWaitingValues = 250000;

// How the writer behaves; the defaults are the program's, tests shorten the waits.
struct ArchiveOptions {
  int busy_timeout_ms = 5000;              // how long another program's lock is waited for
  int batch_ms = 250;                      // the longest a value waits before its transaction
  std::size_t batch_values = 65536;        // a burst this large is committed at once
  // The values kept in memory while the archive fails or falls behind (about 25 bytes each,
  // frames included). A reader that can hold its input back (a TCP line, a replay, a bulk
  // import) waits for room instead; a serial line, far slower than the writer, fills it only
  // while the archive fails: eight minutes of a 9600 baud line sending nothing but telemetry.
  std::size_t max_waiting_values = kArchiveMaxWaitingValues;
  int retry_ms = 1000;                     // how often a failing archive is tried again
};

// Writes frames into the archive at `path` (created or migrated on opening) from a thread of
// its own. submit() only queues; the thread commits whole frames in transactions of a burst or
// of at most batch_ms. While the archive cannot be written the frames wait in memory up to the
// bound, and the thread keeps trying to reopen it.
class ArchiveWriter {
 public:
  // Starts the writer; an archive that cannot be written is told by state(), not here: the
  // reason is only that of a thread or descriptor the system did not give.
  static Started<ArchiveWriter> open(std::string path, ArchiveOptions options = {});
  // close(0): one last try for what is waiting.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Queues a copy of the frame without waiting; false when it was dropped (and counted) at the
  // bound.
  bool submit(const ArchivedFrame& frame);
  // For a bulk importer: waits for room while the archive is being written or is locked by
  // another program, drops (false) only while it fails otherwise. `meanwhile`, when given, is
  // called every 200 ms of waiting (to tell the archive's news); its false ends the wait, and the
  // frame is queued past the bound.
  bool submit_or_wait(const ArchivedFrame& frame, const std::function<bool()>& meanwhile = {});
  // For a reader that can hold its input back (a TCP line, a replay): true while fewer than
  // `room` values could be queued now. The writer then starts on what waits at once, and
  // wakeup_fd() becomes readable once it has made that room.
  bool full(std::size_t room);
  // For such a reader: queues past the bound, which it keeps to within its `room` by full().
  void submit_held(const ArchivedFrame& frame);

  // The state now, or the final one once closed (values_waiting are then lost); also clears
  // wakeup_fd().
  ArchiveState state() const;
  // Readable once the archive has failed, failed for another reason or works again, or has room
  // again after full(), for a caller that waits on descriptors and would otherwise not look.
  int wakeup_fd() const;
  // Until every frame queued before the call is committed: true, or false at the timeout.
  bool flush(std::chrono::milliseconds timeout);
  // Until `done(state)` holds, checked on each change: true, or false at the timeout.
  bool wait_until(const std::function<bool(const ArchiveState&)>& done, std::chrono::milliseconds timeout);
  // Stops the thread after writing what waits, trying for at most `keep_trying` while the
  // archive fails; true once it has ended (a try under way at the limit is let finish, within
  // the busy timeout and a little more), and state() gives the final state. Later calls find
  // it closed.
  bool close(std::chrono::milliseconds keep_trying);

  // The archive's file.
  const std::string& path() const;

  struct Impl;

 private:
  explicit ArchiveWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One point of a channel's series.
struct SeriesPoint {
  int64_t time_ms = 0;
  bool calibrated = false;  // false: `value` is absent; the raw value still is
  double value = 0;
  unsigned raw = 0;
};

// A channel the archive holds for a satellite, with the name and units it was last stored under
// (a name, where it ever had one: values stored without calibration have none).
struct ArchivedChannel {
  int channel = 0;
  std::string name;
  std::string units;
};

// Reads an archive (its own connection; the writer may be writing meanwhile).
class ArchiveReader {
 public:
  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens the archive read-only; false (error() says why) when it cannot, or when it is of a
  // newer schema. A file without a schema yet reads as empty.
  bool open(const std::string& path);
  // Why the last call failed.
  const std::string& error() const;

  // Telemetry channel `channel` of `satellite` between two times (inclusive), in time order.
  bool series(std::string_view satellite, int channel, int64_t from_ms, int64_t to_ms,
              std::vector<SeriesPoint>& out);
  // The telemetry channels stored for `satellite`, by channel number.
  bool channels(std::string_view satellite, std::vector<ArchivedChannel>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One file of the PACSAT broadcast directory as the archive keeps it; times are the PFH's
// seconds since 1970, -1 where not known.
struct ArchivedPacsatFile {
  std::string satellite;
  int64_t file_number = 0;
  std::string name, ext;
  int64_t size = -1;
  int file_type = -1;
  int64_t create_time = -1, upload_time = -1;
  std::string source, destination, title, keywords;
  int64_t bytes_held = 0;
  int64_t holes = 0;
  std::string state;  // "directory", "partial", "complete", "bad", "evicted"
  int64_t heard_ms = 0;
};

// The PACSAT directory in the archive, on a connection of its own beside the writer's.
class ArchivePacsatDirectory {
 public:
  ArchivePacsatDirectory();
  ~ArchivePacsatDirectory();
  ArchivePacsatDirectory(const ArchivePacsatDirectory&) = delete;
  ArchivePacsatDirectory& operator=(const ArchivePacsatDirectory&) = delete;

  // Opens (creating or migrating) the archive at `path` for writing the directory, waiting for
  // another connection's lock at most `open_wait_ms` while opening and `busy_timeout_ms` on
  // each save.
  bool open(const std::string& path, int open_wait_ms, int busy_timeout_ms);
  // Writes the rows (replacing those of the same satellite and number) in one transaction;
  // false, with error(), when it could not: the caller keeps them for the next try.
  bool save(const std::vector<ArchivedPacsatFile>& rows);
  // Every row, by satellite and number.
  bool load(std::vector<ArchivedPacsatFile>& out);
  const std::string& error() const { return error_; }

 private:
  struct Db;
  std::unique_ptr<Db> db_;
  std::string error_;
};

// Reads the directory from the archive at `path` read-only; false with `error` when it cannot.
// An archive without a schema yet holds none.
bool read_pacsat_directory(const std::string& path, std::vector<ArchivedPacsatFile>& out, std::string& error);

// A pass predicted from an element set; times in ms since 1970 UTC, angles in degrees.
struct ArchivedPass {
  std::string satellite;
  int norad = 0;
  int64_t aos_ms = 0, max_ms = 0, los_ms = 0;
  double aos_azimuth = 0, max_azimuth = 0, los_azimuth = 0, max_elevation = 0;
};

// Keeps the passes predicted for `satellite` over [from_ms, to_ms) in the archive at `path`
// (created or migrated): those it held for that satellite in view at some time of the range
// are replaced, in one transaction. False with `error` when it cannot.
bool save_passes(const std::string& path, std::string_view satellite, int64_t from_ms, int64_t to_ms,
                 const std::vector<ArchivedPass>& passes, int busy_timeout_ms, std::string& error);
// The passes of `satellite` in view at some time of [from_ms, to_ms], by AOS, read-only; an
// archive without passes yet holds none.
bool read_passes(const std::string& path, std::string_view satellite, int64_t from_ms, int64_t to_ms,
                 std::vector<ArchivedPass>& out, std::string& error);

}  // namespace satcon
