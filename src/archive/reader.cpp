// Reading the archive for charts: one channel's series over a time range, and the channels a
// satellite has.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <limits>

#include "archive/archive.h"
#include "archive/samples.h"
#include "archive/schema.h"

namespace satcon {

using namespace archive_internal;

namespace {

// A row of samples holds times from first_ms to at most kRunSpanMs later, so the rows that may
// hold a time from `from_ms` on start at from_ms - kRunSpanMs or later.
int64_t earliest_run_start(int64_t from_ms) {
  // Clamped because the subtraction would overflow for a from_ms within an hour of the int64
  // minimum. Otherwise 10000000 gives 6400000.
  return from_ms < std::numeric_limits<int64_t>::min() + kRunSpanMs ? std::numeric_limits<int64_t>::min()
                                                                     : from_ms - kRunSpanMs;
}

// The bounds on first_ms let the index on (channel, first_ms) pick the candidate rows; the bounds
// on t then drop single values outside the range, since a run may start before it or end after it.
// A row with first_ms 1000 holding [250,0,3,17,6.5] yields time 1250, value 6.5 and raw 17. IN,
// not =, because one key has a channel row for each name and units it was stored with.
constexpr const char* kSeries = R"sql(
SELECT s.first_ms + json_extract(p.value, '$[0]') AS t, json_extract(p.value, '$[4]'), json_extract(p.value, '$[3]')
FROM samples AS s JOIN json_each(s.data) AS p
WHERE s.channel IN (SELECT id FROM channels WHERE satellite = ?1 AND key = ?2)
  AND s.first_ms BETWEEN ?3 AND ?5
  AND t BETWEEN ?4 AND ?5
ORDER BY t, s.first_frame + json_extract(p.value, '$[1]'), json_extract(p.value, '$[2]')
)sql";

// Gives one row per key: a named one before an unnamed one, then the highest id. With id 3 named
// "Temp" and id 9 unnamed, id 3 wins. The typeof test leaves out channels the writer stored under
// a text key for lack of a number.
constexpr const char* kChannels = R"sql(
SELECT key, name, units FROM channels AS c
WHERE satellite = ?1 AND typeof(key) = 'integer'
  AND id = (SELECT id FROM channels AS d WHERE d.satellite = c.satellite AND d.key = c.key
            ORDER BY d.name <> '' DESC, d.id DESC LIMIT 1)
ORDER BY key
)sql";

}  // namespace

struct ArchiveReader::Impl {
  std::unique_ptr<SQLite::Database> db;
  std::string error;

  // False with the reason when there is no archive to read; `empty` when it has no schema yet.
  bool ready(bool& empty) {
    if (!db) {
      error = "not open";
      return false;
    }
    try {
      // Read again on every call, as another program may create or migrate the schema while this
      // connection stays open.
      const int version = schema_version(*db);
      if (version > kArchiveSchemaVersion) {
        error = "made by a newer program (schema " + std::to_string(version) + ")";
        return false;
      }
      empty = version == 0;
      return true;
    } catch (const std::exception& e) {
      error = sqlite::failure_reason(e, db.get());
      return false;
    }
  }
};

ArchiveReader::ArchiveReader() : impl_(std::make_unique<Impl>()) {}
ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::open(const std::string& path) {
  // Dropped first, so that after a failed reopen queries report "not open" instead of reading the
  // previous file.
  impl_->db.reset();
  try {
    impl_->db = open_readable(path);
    return true;
  } catch (const std::exception& e) {
    impl_->error = sqlite::failure_reason(e, nullptr);
    return false;
  }
}

// Success does not clear the text, so it is meaningful only right after a call that returned
// false.
const std::string& ArchiveReader::error() const { return impl_->error; }

bool ArchiveReader::series(std::string_view satellite, int channel, int64_t from_ms, int64_t to_ms,
                           std::vector<SeriesPoint>& out) {
  out.clear();
  bool empty = false;
  if (!impl_->ready(empty)) return false;
  // A reversed range is an empty result, not an error; equal ends select that one millisecond.
  if (empty || from_ms > to_ms) return true;
  try {
    SQLite::Statement q(*impl_->db, kSeries);
    q.bind(1, std::string(satellite));
    q.bind(2, channel);
    q.bind(3, static_cast<int64_t>(earliest_run_start(from_ms)));
    q.bind(4, static_cast<int64_t>(from_ms));
    q.bind(5, static_cast<int64_t>(to_ms));
    while (q.executeStep()) {
      SeriesPoint p;
      p.time_ms = q.getColumn(0).getInt64();
      // A JSON null reads as SQL NULL: the sample was uncalibrated or its value not finite. Its
      // raw value is still given, and 0.0 only fills the field.
      p.calibrated = !q.getColumn(1).isNull();
      p.value = p.calibrated ? q.getColumn(1).getDouble() : 0.0;
      p.raw = q.getColumn(2).getUInt();
      out.push_back(p);
    }
    return true;
  } catch (const std::exception& e) {
    impl_->error = sqlite::failure_reason(e, impl_->db.get());
    // Drops the points read before the failure, so false never comes with a partial series.
    out.clear();
    return false;
  }
}

bool ArchiveReader::channels(std::string_view satellite, std::vector<ArchivedChannel>& out) {
  out.clear();
  bool empty = false;
  if (!impl_->ready(empty)) return false;
  if (empty) return true;
  try {
    SQLite::Statement q(*impl_->db, kChannels);
    q.bind(1, std::string(satellite));
    while (q.executeStep()) {
      out.push_back(ArchivedChannel{q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    return true;
  } catch (const std::exception& e) {
    impl_->error = sqlite::failure_reason(e, impl_->db.get());
    out.clear();
    return false;
  }
}

}  // namespace satcon
