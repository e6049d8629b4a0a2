// The archive's schema, its versions and the migrations between them, and opening a connection.
//
// Versions (PRAGMA user_version):
//   0  no schema yet: a new or empty file, or an SQLite file without tables.
//   1  frames, channels, samples (runs of one channel's values as JSON) and the frame_values
//      view that opens the runs into one row per value.
//   2  pacsat_files: the PACSAT broadcast directory, one row per satellite and file number.
//   3  passes: passes predicted from element sets, one row per satellite and AOS.
// A migration step brings version n to n + 1; opening runs every step the file still needs, in
// one transaction with the version change, so a file is always at one version or the next.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "archive/archive.h"
#include "archive/schema.h"

namespace satcon::archive_internal {

namespace {

// Version 0 to 1.
constexpr const char* kSchema1 = R"sql(
CREATE TABLE frames (
  id          INTEGER PRIMARY KEY,
  time_ms     INTEGER NOT NULL,
  recorded    INTEGER NOT NULL CHECK (recorded IN (0, 1)),
  satellite   TEXT NOT NULL,
  source      TEXT NOT NULL,
  destination TEXT NOT NULL,
  kind        TEXT NOT NULL CHECK (kind IN ('telemetry', 'status')),
  bytes       BLOB NOT NULL
);
CREATE UNIQUE INDEX frames_once ON frames (satellite, time_ms, bytes) WHERE recorded = 1;
CREATE INDEX frames_by_time ON frames (satellite, kind, time_ms);

CREATE TABLE channels (
  id        INTEGER PRIMARY KEY,
  satellite TEXT NOT NULL,
  key       NUMERIC NOT NULL,
  name      TEXT NOT NULL,
  units     TEXT NOT NULL,
  UNIQUE (satellite, key, name, units)
);

CREATE TABLE samples (
  channel     INTEGER NOT NULL REFERENCES channels (id),
  first_ms    INTEGER NOT NULL,
  last_ms     INTEGER NOT NULL CHECK (last_ms >= first_ms AND last_ms - first_ms <= 3600000),
  first_frame INTEGER NOT NULL,
  count       INTEGER NOT NULL CHECK (count BETWEEN 1 AND 512),
  data        TEXT NOT NULL
);
CREATE INDEX samples_by_time ON samples (channel, first_ms);

CREATE VIEW frame_values AS
SELECT s.first_frame + json_extract(p.value, '$[1]') AS frame,
       s.first_ms + json_extract(p.value, '$[0]') AS time_ms,
       c.satellite                   AS satellite,
       c.key                         AS key,
       c.name                        AS name,
       json_extract(p.value, '$[3]') AS raw,
       json_extract(p.value, '$[4]') AS value,
       c.units                       AS units,
       json_extract(p.value, '$[2]') AS seq,
       s.first_ms                    AS first_ms,
       s.last_ms                     AS last_ms
FROM samples AS s JOIN channels AS c ON c.id = s.channel, json_each(s.data) AS p;
)sql";

// Version 1 to 2.
constexpr const char* kSchema2 = R"sql(
CREATE TABLE pacsat_files (
  satellite    TEXT NOT NULL,
  file_number  INTEGER NOT NULL CHECK (file_number BETWEEN 0 AND 4294967295),
  name         TEXT NOT NULL,
  ext          TEXT NOT NULL,
  size         INTEGER,
  file_type    INTEGER,
  create_time  INTEGER,
  upload_time  INTEGER,
  source       TEXT NOT NULL,
  destination  TEXT NOT NULL,
  title        TEXT NOT NULL,
  keywords     TEXT NOT NULL,
  bytes_held   INTEGER NOT NULL,
  holes        INTEGER NOT NULL,
  state        TEXT NOT NULL CHECK (state IN ('directory', 'partial', 'complete', 'bad', 'evicted')),
  heard_ms     INTEGER NOT NULL,
  PRIMARY KEY (satellite, file_number)
);
)sql";

// Version 2 to 3.
constexpr const char* kSchema3 = R"sql(
CREATE TABLE passes (
  satellite     TEXT NOT NULL,
  norad         INTEGER NOT NULL,
  aos_ms        INTEGER NOT NULL,
  max_ms        INTEGER NOT NULL,
  los_ms        INTEGER NOT NULL CHECK (los_ms >= aos_ms),
  aos_azimuth   REAL NOT NULL,
  max_azimuth   REAL NOT NULL,
  los_azimuth   REAL NOT NULL,
  max_elevation REAL NOT NULL,
  PRIMARY KEY (satellite, aos_ms)
);
)sql";

// Migration steps by the version they start from.
constexpr const char* kSteps[] = {kSchema1, kSchema2, kSchema3};
static_assert(std::size(kSteps) == kArchiveSchemaVersion, "one step per version");

// Also refuses a version no program of ours writes: there is no migration from it.
void check_not_newer(int version) {
  if (version < 0) throw ArchiveError("not an archive (schema " + std::to_string(version) + ")");
  if (version > kArchiveSchemaVersion) {
    throw ArchiveError("made by a newer program (schema " + std::to_string(version) + ", this one knows " +
                       std::to_string(kArchiveSchemaVersion) + ")");
  }
}

// A test's hook: with SATCON_TEST_SCHEMA_PAUSE naming a FIFO that the test reads, the first
// schema check of the process writes a byte into it between its two reads and waits there until
// the test closes its end, so that the test can have another program open the file just then.
void test_pause() {
  static bool paused = false;
  const char* fifo = std::getenv("SATCON_TEST_SCHEMA_PAUSE");
  if (paused || fifo == nullptr || *fifo == '\0') return;
  paused = true;
  const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "p", 1) == 1) {
    // POLLERR once no reader is left.
    pollfd p{fd, 0, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

// Refuses a newer schema, and a file without ours that holds tables of another program. Its two
// reads see one state of the file: in the caller's transaction, or in one of their own.
void check_ours(SQLite::Database& db) {
  std::optional<SQLite::Transaction> read;
  if (!sqlite::in_transaction(db)) read.emplace(db, SQLite::TransactionBehavior::DEFERRED);
  const int version = schema_version(db);
  test_pause();
  check_not_newer(version);
  // Another store sharing the file may have made its tables first.
  if (version == 0 && sqlite::holds_other_tables(db)) throw ArchiveError("not an archive (it holds other tables)");
  if (read) read->commit();
}

std::unique_ptr<SQLite::Database> open_database(const std::string& path, sqlite::Access access, int busy_timeout_ms) {
  try {
    return sqlite::open(path, access, busy_timeout_ms);
  } catch (const SQLite::Exception& e) {
    if ((e.getErrorCode() & 0xFF) != SQLITE_CANTOPEN) throw;
    const std::string why = sqlite::why_cannot_open(path);
    throw ArchiveError(why.empty() ? "cannot open" : "cannot open (" + why + ")");
  }
}

}  // namespace

int schema_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

void migrate(SQLite::Database& db) {
  check_ours(db);
  if (schema_version(db) == kArchiveSchemaVersion) return;
  // IMMEDIATE, and checked again inside: two programs opening a new archive at once must not
  // both create it.
  SQLite::Transaction t(db, SQLite::TransactionBehavior::IMMEDIATE);
  check_ours(db);
  for (int v = schema_version(db); v < kArchiveSchemaVersion; ++v) db.exec(kSteps[v]);
  db.exec("PRAGMA user_version = " + std::to_string(kArchiveSchemaVersion));
  t.commit();
}

std::unique_ptr<SQLite::Database> open_writable(const std::string& path, int busy_timeout_ms) {
  auto db = open_database(path, sqlite::Access::create, busy_timeout_ms);
  // SQLite falls back to reading a file it may not write; say so now rather than at the first
  // frame.
  if (sqlite3_db_readonly(db->getHandle(), "main") == 1) throw ArchiveError("read-only");
  // Before anything is changed: a file of another program or a newer one is left as it is.
  check_ours(*db);
  // WAL: readers (a chart) never wait for the writer. NORMAL: a commit is safe from the program
  // dying at any point; only a power failure may lose the last few.
  // Larger pages for a new file (an existing one keeps its own): a bulk import makes a quarter
  // of the writes and goes a third faster.
  db->exec("PRAGMA page_size = 16384");
  db->exec("PRAGMA journal_mode = WAL");
  db->exec("PRAGMA synchronous = NORMAL");
  db->exec("PRAGMA cache_size = -16384");
  migrate(*db);
  return db;
}

std::unique_ptr<SQLite::Database> open_readable(const std::string& path) {
  auto db = open_database(path, sqlite::Access::read_only, 5000);
  check_not_newer(schema_version(*db));
  return db;
}

}  // namespace satcon::archive_internal
