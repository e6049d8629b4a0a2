// The stores' SQLite wrapper. Connections, statements (bind, step, columns) and transactions are
// SQLiteCpp's RAII types, which throw SQLite::Exception; this adds how the stores open a file,
// wait for another connection's lock, name a failure, and share one file.
//
// One file may hold the tables of more than one store: the SiDS queue lives in the archive's
// file when there is one. The archive's tables have no prefix; every other store names its
// tables with a prefix of its own from kStorePrefixes, so that a store that finds tables it did
// not make can tell another store's from another program's.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace satcon::sqlite {

// The table prefixes of the stores that may share a file with another ('_' is the separator).
inline constexpr std::string_view kSidsQueuePrefix = "sids_";
inline constexpr std::string_view kStorePrefixes[] = {kSidsQueuePrefix};

enum class Access { read_only, read_write, create };

// Opens `path` for one thread at a time (no mutex of SQLite's own), waiting at most
// `busy_timeout_ms` for another connection's lock at each statement. Throws SQLite::Exception.
std::unique_ptr<SQLite::Database> open(const std::string& path, Access access, int busy_timeout_ms);

// Why a file SQLite could not open cannot be opened, as the system would say it (SQLite does not
// keep the reason once the open has failed); "" when nothing is found.
std::string why_cannot_open(const std::string& path);

// The failure is another connection's lock (busy or locked), which passes by itself.
bool is_lock(const std::exception& e);

// The reason shown for a failure: a short phrase ("disk full", "read-only", "locked by another
// program", ...) and, where it helps, the system's reason. `db` (may be null) gives the latter.
std::string failure_reason(const std::exception& e, SQLite::Database* db);

// A transaction is open on the connection.
bool in_transaction(SQLite::Database& db);

// The file holds tables (or indexes, views) that are neither SQLite's nor of a store listed in
// kStorePrefixes.
bool holds_other_tables(SQLite::Database& db);

}  // namespace satcon::sqlite
