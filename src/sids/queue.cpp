// The durable SiDS queue: one SQLite table, beside the archive's tables when they share a file.
#include <cstdio>

#include "sids/queue.h"

namespace satcon::sids {

namespace {

// Another connection (the archive's writer, another satcon) may hold the write lock for a
// while; wait this long for it before calling the file unwritable.
constexpr int kBusyTimeoutMs = 5000;

// Its tables and indexes begin with sqlite::kSidsQueuePrefix, so that the archive, sharing the
// file, takes them for another store's and not another program's.
//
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

Queue::~Queue() = default;

bool Queue::failed(const std::exception& e) {
  error_ = e.what();
  return false;
}

void Queue::make_table() {
  // In one transaction: two programs may open a new file at once.
  SQLite::Transaction t(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  db_->exec(kSchema);
  SQLite::Statement info(*db_, "SELECT 1 FROM pragma_table_info('sids_queue') WHERE name = 'frame'");
  if (!info.executeStep()) db_->exec("ALTER TABLE sids_queue ADD COLUMN frame BLOB");
  db_->exec(kOnce);
  t.commit();
}

bool Queue::open(const std::string& path, std::string& error) {
  try {
    // The connection moves to the sender thread and stays there.
    db_ = sqlite::open(path, sqlite::Access::create, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    failed(e);
    error = "cannot open the SiDS queue " + path + ": " + error_;
    return false;
  }
  // WAL lets the archive's writer and this queue work on one file side by side; NORMAL keeps
  // every commit through a crash of the program (not of the machine) without an fsync each.
  // A file that cannot change its journal now works on in the one it has.
  try {
    db_->exec("PRAGMA journal_mode=WAL");
  } catch (const SQLite::Exception&) {
  }
  try {
    db_->exec("PRAGMA synchronous=NORMAL");
    make_table();
    insert_.emplace(*db_,
                    "INSERT OR IGNORE INTO sids_queue(server, norad_id, frame_ms, time_recorded, queued_ms, body,"
                    " frame) VALUES (?, ?, ?, ?, ?, ?, ?)");
    next_.emplace(*db_, "SELECT id, norad_id, frame_ms, body FROM sids_queue WHERE server = ? ORDER BY id LIMIT 1");
    remove_.emplace(*db_, "DELETE FROM sids_queue WHERE id = ?");
    count_.emplace(*db_, "SELECT count(*) FROM sids_queue WHERE server = ?");
  } catch (const std::exception& e) {
    failed(e);
    error = "cannot set up the SiDS queue in " + path + ": " + error_;
    return false;
  }
  return true;
}

bool Queue::insert(const std::vector<QueueRow>& rows, std::vector<bool>& added) {
  added.assign(rows.size(), false);
  try {
    // A failure rolls back the whole batch as the transaction goes.
    SQLite::Transaction t(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement& q = *insert_;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const QueueRow& r = rows[i];
      q.tryReset();
      q.bindNoCopy(1, r.server);
      q.bind(2, r.norad_id);
      q.bind(3, static_cast<int64_t>(r.frame_ms));
      q.bind(4, r.time_recorded ? 1 : 0);
      q.bind(5, static_cast<int64_t>(r.queued_ms));
      q.bindNoCopy(6, r.body);
      q.bindNoCopy(7, r.frame.data(), static_cast<int>(r.frame.size()));
      added[i] = q.exec() > 0;
    }
    q.tryReset();
    t.commit();
    return true;
  } catch (const std::exception& e) {
    insert_->tryReset();
    added.assign(rows.size(), false);
    return failed(e);
  }
}

bool Queue::next(const std::string& server, QueueItem& item, bool& found) {
  SQLite::Statement& q = *next_;
  found = false;
  try {
    q.tryReset();
    q.bindNoCopy(1, server);
    found = q.executeStep();
    if (found) {
      item.id = q.getColumn(0).getInt64();
      item.norad_id = q.getColumn(1).getInt();
      item.frame_ms = q.getColumn(2).getInt64();
      const SQLite::Column body = q.getColumn(3);
      item.body.assign(body.getText(), static_cast<std::size_t>(body.getBytes()));
    }
    q.tryReset();
    return true;
  } catch (const std::exception& e) {
    found = false;
    q.tryReset();
    return failed(e);
  }
}

bool Queue::remove(int64_t id) {
  SQLite::Statement& q = *remove_;
  try {
    q.tryReset();
    q.bind(1, static_cast<int64_t>(id));
    q.exec();
    q.tryReset();
    return true;
  } catch (const std::exception& e) {
    q.tryReset();
    return failed(e);
  }
}

bool Queue::count(const std::string& server, uint64_t& n) {
  SQLite::Statement& q = *count_;
  try {
    q.tryReset();
    q.bindNoCopy(1, server);
    const bool row = q.executeStep();
    if (row) n = static_cast<uint64_t>(q.getColumn(0).getInt64());
    q.tryReset();
    if (!row) error_ = "no count";
    return row;
  } catch (const std::exception& e) {
    q.tryReset();
    return failed(e);
  }
}

}  // namespace satcon::sids
