// Opening, failure reasons and the shared-file rule of the stores' SQLite files.
#include "sqlite/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace satcon::sqlite {

std::unique_ptr<SQLite::Database> open(const std::string& path, Access access, int busy_timeout_ms) {
  int flags = SQLite::OPEN_NOMUTEX;
  switch (access) {
    case Access::read_only: flags |= SQLite::OPEN_READONLY; break;
    case Access::read_write: flags |= SQLite::OPEN_READWRITE; break;
    case Access::create: flags |= SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE; break;
  }
  return std::make_unique<SQLite::Database>(path, flags, busy_timeout_ms);
}

// Repeats by hand the checks an open would meet, directory first and then the file, so the answer
// describes the moment of this call. Write permission on an existing file is not tested: one that
// is readable but not writable gives "".
std::string why_cannot_open(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  // A bare file name has no parent part and lives in the current directory.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is no failure in itself, since an open may create it. What counts then is
    // whether the directory lets a new entry be made, which takes both write and search
    // permission.
    if (errno != ENOENT) return std::strerror(errno);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    return std::strerror(EISDIR);
  } else if (::access(path.c_str(), R_OK) != 0) {
    return std::strerror(errno);
  }
  return "";
}

bool is_lock(const std::exception& e) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&e);
  if (sqlite_error == nullptr) return false;
  // The low byte is the primary result code. Extended codes add detail above it:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  const int code = sqlite_error->getErrorCode() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string failure_reason(const std::exception& e, SQLite::Database* db) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&e);
  if (sqlite_error == nullptr) return e.what();
  const int code = sqlite_error->getErrorCode() & 0xFF;
  // Without a connection there is no system error to ask for, and 0 keeps the system's reason out
  // of every branch below.
  const int sys = db != nullptr ? sqlite3_system_errno(db->getHandle()) : 0;
  std::string phrase;
  bool with_errno = false;
  switch (code) {
    case SQLITE_FULL: phrase = "disk full"; break;
    case SQLITE_READONLY: phrase = "read-only"; with_errno = true; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: phrase = "locked by another program"; break;
    case SQLITE_CANTOPEN: phrase = "cannot open"; with_errno = true; break;
    case SQLITE_NOTADB: phrase = "not an SQLite file"; break;
    case SQLITE_CORRUPT: phrase = "damaged file"; break;
    case SQLITE_PERM:
    case SQLITE_AUTH: phrase = "permission denied"; break;
    case SQLITE_IOERR: phrase = "input/output error"; with_errno = true; break;
    default: phrase = sqlite_error->what(); break;
  }
  // Whatever SQLite made of it, these two are what the user has to act on.
  if (sys == ENOSPC) return "disk full";
  if (sys == EROFS) return "read-only";
  // Added only to phrases that leave the cause open, as in "cannot open (Permission denied)". An
  // errno of 0 would print as a success message, so it is skipped.
  if (with_errno && sys != 0) phrase += std::string(" (") + std::strerror(sys) + ")";
  return phrase;
}

// SQLite leaves autocommit mode at BEGIN and returns to it at commit or rollback, including a
// rollback it makes by itself after an error.
bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

bool holds_other_tables(SQLite::Database& db) {
  // LIKE: names are case-insensitive in SQL. SQLite's own names are left out as they always
  // were (its '_' there matches any character); a prefix's '_' is escaped.
  std::string sql = "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'";
  for (std::string_view prefix : kStorePrefixes) {
    sql += " AND name NOT LIKE '";
    for (char c : prefix) {
      // "sids_" becomes the pattern 'sids\_%', which covers sids_queue but not a table named
      // sidsdata. A bare '_' would match any character there and hide that table.
      if (c == '_' || c == '%' || c == '\\') sql += '\\';
      sql += c == '\'' ? std::string("''") : std::string(1, c);
    }
    sql += "%' ESCAPE '\\'";
  }
  SQLite::Statement q(db, sql);
  // count(*) yields one row even for an empty file, so the step's result needs no test.
  q.executeStep();
  return q.getColumn(0).getInt() > 0;
}

}  // namespace satcon::sqlite
