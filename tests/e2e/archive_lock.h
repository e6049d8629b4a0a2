// An archive file that the test itself holds locked, so that a program writing it meets the
// lock for as long as the test wants, not by chance.
#pragma once

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>

namespace satcon::e2e {

class ArchiveLock {
 public:
  // Creates the file if need be and takes its exclusive lock: nobody else reads or writes it.
  explicit ArchiveLock(const std::string& path)
      : db_(std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)) {
    db_->exec("BEGIN EXCLUSIVE");
  }
  ~ArchiveLock() { release(); }
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  void release() {
    if (!db_) return;
    db_->exec("ROLLBACK");
    db_.reset();
  }

 private:
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace satcon::e2e
