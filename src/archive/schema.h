// The archive's file, for the archive's own sources: connections opened and migrated to the
// current schema.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "sqlite/sqlite.h"

namespace satcon::archive_internal {

// A failure that SQLite does not report itself; what() is the reason shown.
struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The writer's connection: opened (the file created when missing), WAL, the busy timeout, and
// the schema migrated to the current version. Throws SQLite::Exception or ArchiveError.
std::unique_ptr<SQLite::Database> open_writable(const std::string& path, int busy_timeout_ms);
// A reader's connection; throws as above, and for a schema newer than this program's.
std::unique_ptr<SQLite::Database> open_readable(const std::string& path);

// PRAGMA user_version.
int schema_version(SQLite::Database& db);
// Brings the schema from its version to kArchiveSchemaVersion, all in one transaction. Refuses a
// newer version, and a file of version 0 that holds tables of another program.
void migrate(SQLite::Database& db);

}  // namespace satcon::archive_internal
