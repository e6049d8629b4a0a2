// The durable SiDS queue: one SQLite table, beside the archive's tables when they share a file.
#include <sqlite3.h>

#include <cstdio>

#include "sids/internal.h"

namespace satcon::sids {

namespace {

// Another connection (the archive's writer, another satcon) may hold the write lock for a
// while; wait this long for it before calling the file unwritable.
constexpr int kBusyTimeoutMs = 5000;

// Rows are sent in id order per server; a plain rowid key is always above the ones left, so
// order holds without AUTOINCREMENT. `frame` (the bytes) came later: rows of older files have
// none, and are never taken for the same frame.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sids_queue ("
    " id INTEGER PRIMARY KEY,"
    " server TEXT NOT NULL,"
    " norad_id INTEGER NOT NULL,"
    " frame_ms INTEGER NOT NULL,"
    " time_recorded INTEGER NOT NULL,"
    " queued_ms INTEGER NOT NULL,"
    " body TEXT NOT NULL,"
    " frame BLOB);"
    "CREATE INDEX IF NOT EXISTS sids_queue_by_server ON sids_queue(server, id);";
// A frame with a recorded time waits once per server, as the archive keeps it once: a capture
// imported again, or an import run again after an interruption, adds nothing.
constexpr const char* kOnce =
    "CREATE UNIQUE INDEX IF NOT EXISTS sids_queue_once ON sids_queue(server, norad_id, frame_ms, frame)"
    " WHERE time_recorded = 1;";

}  // namespace

std::string server_key(const std::string& host, const std::string& url) {
  // FNV-1a, 64 bits: enough to tell a station's few servers apart.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
  return host + " " + digest;
}

Queue::~Queue() {
  for (sqlite3_stmt* s : {insert_, next_, remove_, count_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

bool Queue::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Queue::make_table() {
  // In one transaction: two programs may open a new file at once.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool ok = exec(kSchema);
  bool has_frame = false;
  sqlite3_stmt* info = nullptr;
  if (ok && sqlite3_prepare_v2(db_, "SELECT 1 FROM pragma_table_info('sids_queue') WHERE name = 'frame'", -1, &info,
                               nullptr) == SQLITE_OK) {
    has_frame = sqlite3_step(info) == SQLITE_ROW;
  } else {
    ok = false;
  }
  sqlite3_finalize(info);
  if (ok && !has_frame) ok = exec("ALTER TABLE sids_queue ADD COLUMN frame BLOB");
  ok = ok && exec(kOnce) && exec("COMMIT");
  if (!ok) exec("ROLLBACK");
  return ok;
}

std::string Queue::error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

bool Queue::open(const std::string& path, std::string& error) {
  // NOMUTEX: the connection moves to the sender thread and stays there.
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open the SiDS queue " + path + ": " + this->error();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL lets the archive's writer and this queue work on one file side by side; NORMAL keeps
  // every commit through a crash of the program (not of the machine) without an fsync each.
  exec("PRAGMA journal_mode=WAL");
  if (!exec("PRAGMA synchronous=NORMAL") || !make_table() ||
      sqlite3_prepare_v2(db_,
                         "INSERT OR IGNORE INTO sids_queue(server, norad_id, frame_ms, time_recorded, queued_ms, body,"
                         " frame) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "SELECT id, norad_id, frame_ms, body FROM sids_queue WHERE server = ?"
                         " ORDER BY id LIMIT 1",
                         -1, &next_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM sids_queue WHERE id = ?", -1, &remove_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "SELECT count(*) FROM sids_queue WHERE server = ?", -1, &count_, nullptr) !=
          SQLITE_OK) {
    error = "cannot set up the SiDS queue in " + path + ": " + this->error();
    return false;
  }
  return true;
}

bool Queue::insert(const std::vector<QueueRow>& rows, std::vector<bool>& added) {
  added.assign(rows.size(), false);
  if (!exec("BEGIN IMMEDIATE")) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QueueRow& r = rows[i];
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, r.server.data(), static_cast<int>(r.server.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 2, r.norad_id);
    sqlite3_bind_int64(insert_, 3, r.frame_ms);
    sqlite3_bind_int(insert_, 4, r.time_recorded ? 1 : 0);
    sqlite3_bind_int64(insert_, 5, r.queued_ms);
    sqlite3_bind_text(insert_, 6, r.body.data(), static_cast<int>(r.body.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 7, r.frame.data(), static_cast<int>(r.frame.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      sqlite3_reset(insert_);
      exec("ROLLBACK");
      added.assign(rows.size(), false);
      return false;
    }
    added[i] = sqlite3_changes(db_) > 0;
  }
  sqlite3_reset(insert_);
  if (exec("COMMIT")) return true;
  exec("ROLLBACK");
  return false;
}

bool Queue::next(const std::string& server, QueueItem& item, bool& found) {
  sqlite3_reset(next_);
  sqlite3_bind_text(next_, 1, server.data(), static_cast<int>(server.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(next_);
  found = rc == SQLITE_ROW;
  if (found) {
    item.id = sqlite3_column_int64(next_, 0);
    item.norad_id = sqlite3_column_int(next_, 1);
    item.frame_ms = sqlite3_column_int64(next_, 2);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(next_, 3));
    item.body.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(next_, 3)));
  }
  sqlite3_reset(next_);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Queue::remove(int64_t id) {
  sqlite3_reset(remove_);
  sqlite3_bind_int64(remove_, 1, id);
  const bool ok = sqlite3_step(remove_) == SQLITE_DONE;
  sqlite3_reset(remove_);
  return ok;
}

bool Queue::count(const std::string& server, uint64_t& n) {
  sqlite3_reset(count_);
  sqlite3_bind_text(count_, 1, server.data(), static_cast<int>(server.size()), SQLITE_STATIC);
  const bool ok = sqlite3_step(count_) == SQLITE_ROW;
  if (ok) n = static_cast<uint64_t>(sqlite3_column_int64(count_, 0));
  sqlite3_reset(count_);
  return ok;
}

}  // namespace satcon::sids
