// Predicted passes in the archive, for the charts' "last pass" and the web view.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "archive/archive.h"
#include "archive/schema.h"

namespace satcon {

using namespace archive_internal;

namespace {

// An archive below this version has no `passes` table. Connections for reading do not migrate the
// file, so read_passes has to check before it queries.
constexpr int kPassesSince = 3;  // the schema version that brought the table

}  // namespace

// Replaces the satellite's passes in the range rather than merging: the DELETE and the INSERTs
// share one transaction, so readers see the old set or the new one, and a failure keeps the old.
// An empty `passes` just clears the range.
bool save_passes(const std::string& path, std::string_view satellite, int64_t from_ms, int64_t to_ms,
                 const std::vector<ArchivedPass>& passes, int busy_timeout_ms, std::string& error) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_writable(path, busy_timeout_ms);
    SQLite::Transaction t(*db, SQLite::TransactionBehavior::IMMEDIATE);
    // A newer element set moves the passes by seconds: the old ones of the range go.
    SQLite::Statement del(*db, "DELETE FROM passes WHERE satellite = ?1 AND los_ms > ?2 AND aos_ms < ?3");
    // The test is for overlap, with both ends open: for 1000 to 2000, a pass from 900 to 1100
    // goes, while one that ends at exactly 1000 or starts at exactly 2000 stays.
    del.bind(1, std::string(satellite));
    del.bind(2, from_ms);
    del.bind(3, to_ms);
    del.exec();
    SQLite::Statement ins(*db,
                          "INSERT OR REPLACE INTO passes (satellite, norad, aos_ms, max_ms, los_ms, aos_azimuth,"
                          " max_azimuth, los_azimuth, max_elevation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const ArchivedPass& p : passes) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
      ins.bind(1, p.satellite);
      ins.bind(2, p.norad);
      ins.bind(3, p.aos_ms);
      ins.bind(4, p.max_ms);
      ins.bind(5, p.los_ms);
      ins.bind(6, p.aos_azimuth);
      ins.bind(7, p.max_azimuth);
      ins.bind(8, p.los_azimuth);
      ins.bind(9, p.max_elevation);
      ins.exec();
    }
    t.commit();
    return true;
  } catch (const std::exception& e) {
    // `db` lives outside the try so that it is still open here; it is null when open_writable
    // itself threw.
    error = sqlite::failure_reason(e, db.get());
    return false;
  }
}

bool read_passes(const std::string& path, std::string_view satellite, int64_t from_ms, int64_t to_ms,
                 std::vector<ArchivedPass>& out, std::string& error) {
  out.clear();
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_readable(path);
    // Versions 0 to 2 count as an archive without passes: success with an empty list, not an
    // error.
    if (schema_version(*db) < kPassesSince) return true;
    SQLite::Statement q(*db,
                        "SELECT satellite, norad, aos_ms, max_ms, los_ms, aos_azimuth, max_azimuth, los_azimuth,"
                        " max_elevation FROM passes WHERE satellite = ?1 AND los_ms >= ?2 AND aos_ms <= ?3"
                        " ORDER BY aos_ms");
    // Unlike in save_passes both ends are inclusive, so a pass that only touches the range is
    // returned.
    q.bind(1, std::string(satellite));
    q.bind(2, from_ms);
    q.bind(3, to_ms);
    while (q.executeStep()) {
      ArchivedPass p;
      p.satellite = q.getColumn(0).getString();
      p.norad = q.getColumn(1).getInt();
      p.aos_ms = q.getColumn(2).getInt64();
      p.max_ms = q.getColumn(3).getInt64();
      p.los_ms = q.getColumn(4).getInt64();
      p.aos_azimuth = q.getColumn(5).getDouble();
      p.max_azimuth = q.getColumn(6).getDouble();
      p.los_azimuth = q.getColumn(7).getDouble();
      p.max_elevation = q.getColumn(8).getDouble();
      out.push_back(std::move(p));
    }
    return true;
  } catch (const std::exception& e) {
    error = sqlite::failure_reason(e, db.get());
    return false;
  }
}

}  // namespace satcon
