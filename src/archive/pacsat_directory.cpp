// The PACSAT broadcast directory in the archive.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "archive/archive.h"
#include "archive/schema.h"

namespace satcon {

using namespace archive_internal;

namespace {

// The numbered parameters are bound by position in save(), ?1 to ?16, so a column added here needs
// its bind there. REPLACE drops the old row whole: a column left out of the list would not keep
// its earlier value.
constexpr const char* kUpsert = R"sql(
INSERT OR REPLACE INTO pacsat_files
  (satellite, file_number, name, ext, size, file_type, create_time, upload_time, source, destination, title,
   keywords, bytes_held, holes, state, heard_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
)sql";

// read_rows() picks columns by position, so this order must match its indexes. coalesce turns the
// NULLs written by bind_known() back into -1.
constexpr const char* kSelect = R"sql(
SELECT satellite, file_number, name, ext, coalesce(size, -1), coalesce(file_type, -1), coalesce(create_time, -1),
       coalesce(upload_time, -1), source, destination, title, keywords, bytes_held, holes, state, heard_ms
FROM pacsat_files ORDER BY satellite, file_number
)sql";

// -1 is kept as NULL: not known.
void bind_known(SQLite::Statement& q, int at, int64_t v) {
  // bind() without a value binds NULL. Every negative number ends up there, so a -5 would be read
  // back as -1.
  if (v < 0) q.bind(at); else q.bind(at, v);
}

// Rows are appended as they are stepped, so an exception midway leaves `out` with those read so
// far.
void read_rows(SQLite::Database& db, std::vector<ArchivedPacsatFile>& out) {
  out.clear();
  SQLite::Statement q(db, kSelect);
  while (q.executeStep()) {
    ArchivedPacsatFile f;
    // Result columns count from 0 but bound parameters from 1: the satellite is column 0 here and
    // ?1 in save().
    f.satellite = q.getColumn(0).getString();
    f.file_number = q.getColumn(1).getInt64();
    f.name = q.getColumn(2).getString();
    f.ext = q.getColumn(3).getString();
    f.size = q.getColumn(4).getInt64();
    f.file_type = q.getColumn(5).getInt();
    f.create_time = q.getColumn(6).getInt64();
    f.upload_time = q.getColumn(7).getInt64();
    f.source = q.getColumn(8).getString();
    f.destination = q.getColumn(9).getString();
    f.title = q.getColumn(10).getString();
    f.keywords = q.getColumn(11).getString();
    f.bytes_held = q.getColumn(12).getInt64();
    f.holes = q.getColumn(13).getInt64();
    f.state = q.getColumn(14).getString();
    f.heard_ms = q.getColumn(15).getInt64();
    out.push_back(std::move(f));
  }
}

}  // namespace

// A null `db` means not open, which save() and load() test before using it.
struct ArchivePacsatDirectory::Db {
  std::unique_ptr<SQLite::Database> db;
};

ArchivePacsatDirectory::ArchivePacsatDirectory() : db_(std::make_unique<Db>()) {}
ArchivePacsatDirectory::~ArchivePacsatDirectory() = default;

bool ArchivePacsatDirectory::open(const std::string& path, int open_wait_ms, int busy_timeout_ms) {
  try {
    db_->db = open_writable(path, open_wait_ms);
    db_->db->setBusyTimeout(busy_timeout_ms);
    return true;
  } catch (const std::exception& e) {
    // The reason is taken before the reset because it may need the connection. After a failed open
    // nothing stays open, not even a connection from an earlier call.
    error_ = sqlite::failure_reason(e, db_->db.get());
    db_->db.reset();
    return false;
  }
}

bool ArchivePacsatDirectory::save(const std::vector<ArchivedPacsatFile>& rows) {
  if (!db_->db) {
    error_ = "not open";
    return false;
  }
  try {
    // IMMEDIATE takes the write lock at the start, so another writer is waited for here and not at
    // the first row. Leaving the block without commit() rolls all rows back.
    SQLite::Transaction t(*db_->db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(*db_->db, kUpsert);
    for (const ArchivedPacsatFile& f : rows) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      q.reset();
      q.bind(1, f.satellite);
      q.bind(2, f.file_number);
      q.bind(3, f.name);
      q.bind(4, f.ext);
      bind_known(q, 5, f.size);
      bind_known(q, 6, f.file_type);
      bind_known(q, 7, f.create_time);
      bind_known(q, 8, f.upload_time);
      q.bind(9, f.source);
      q.bind(10, f.destination);
      q.bind(11, f.title);
      q.bind(12, f.keywords);
      q.bind(13, f.bytes_held);
      q.bind(14, f.holes);
      q.bind(15, f.state);
      q.bind(16, f.heard_ms);
      q.exec();
    }
    t.commit();
    return true;
  } catch (const std::exception& e) {
    error_ = sqlite::failure_reason(e, db_->db.get());
    return false;
  }
}

bool ArchivePacsatDirectory::load(std::vector<ArchivedPacsatFile>& out) {
  if (!db_->db) {
    error_ = "not open";
    return false;
  }
  try {
    read_rows(*db_->db, out);
    return true;
  } catch (const std::exception& e) {
    error_ = sqlite::failure_reason(e, db_->db.get());
    return false;
  }
}

bool read_pacsat_directory(const std::string& path, std::vector<ArchivedPacsatFile>& out, std::string& error) {
  // Cleared here too, since the early return for an old schema never reaches read_rows().
  out.clear();
  // Declared outside the try so that the handler can pass it on; it is still null when opening
  // failed.
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_readable(path);
    // Schemas 0 and 1 give an empty list and success, without querying pacsat_files.
    if (schema_version(*db) < 2) return true;
    read_rows(*db, out);
    return true;
  } catch (const std::exception& e) {
    error = sqlite::failure_reason(e, db.get());
    return false;
  }
}

}  // namespace satcon
