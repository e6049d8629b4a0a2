/*
 * Checks the SQLite helpers against real database files, each in its own temporary directory. One
 * test runs a table of schemas through holds_other_tables; another opens a path in each access
 * mode and compares the reason given when that fails. The last sets two connections on one file
 * against each other, so that a genuine lock error reaches is_lock and failure_reason. Connections
 * are declared after the directory, so they close before it is removed.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/files.h"

namespace satcon::sqlite {
namespace {

using support::TempDir;

TEST(HoldsOtherTables, AnotherStoresTablesAreNotAnotherPrograms) {
  struct Case {
    const char* sql;  // what the file holds
    bool other;
  };
  const Case cases[] = {
      {"", false},                                                                      // empty
      {"CREATE TABLE sids_queue (id INTEGER); CREATE INDEX sids_queue_by_id ON sids_queue(id);", false},
      {"CREATE TABLE SIDS_QUEUE (id INTEGER)", false},                                  // SQL names ignore case
      {"CREATE TABLE sids_q (x INTEGER PRIMARY KEY AUTOINCREMENT)", false},             // and sqlite_sequence
      {"CREATE TABLE sids_queue (id INTEGER); CREATE TABLE contacts (name TEXT)", true},
      {"CREATE TABLE sidsqueue (id INTEGER)", true},                                    // not the prefix
      {"CREATE VIEW sids_view AS SELECT 1", false},
      {"CREATE VIEW v AS SELECT 1", true},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so no case sees the tables of the one before.
    TempDir dir;
    auto db = open(dir.file("f.sqlite"), Access::create, 0);
    db->exec(c.sql);
    EXPECT_EQ(holds_other_tables(*db), c.other) << c.sql;
  }
}

TEST(Open, AccessAndTheReasonAFileCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.file("f.sqlite");
  EXPECT_THROW(open(path, Access::read_write, 0), SQLite::Exception);  // not there yet
  EXPECT_EQ(why_cannot_open(path), "");  // it may be made
  // The temporary connection closes at the end of this statement, leaving a file with table t for
  // the read-only one.
  open(path, Access::create, 0)->exec("CREATE TABLE t (x)");
  auto ro = open(path, Access::read_only, 0);
  try {
    ro->exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "a read-only connection wrote";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(failure_reason(e, ro.get()), "read-only");
    EXPECT_FALSE(is_lock(e));
  }
  EXPECT_EQ(why_cannot_open(dir.file("missing/f.sqlite")), "No such file or directory");
  EXPECT_EQ(why_cannot_open(dir.file("")), "Is a directory");
}

TEST(Locks, AnotherConnectionsLockIsALockAndNamedSo) {
  TempDir dir;
  const std::string path = dir.file("f.sqlite");
  auto a = open(path, Access::create, 0);
  a->exec("CREATE TABLE t (x)");
  auto b = open(path, Access::read_write, 0);
  // IMMEDIATE takes the write lock at once rather than at the first write, so b's transaction
  // below already fails in its constructor.
  SQLite::Transaction held(*a, SQLite::TransactionBehavior::IMMEDIATE);
  EXPECT_TRUE(in_transaction(*a));
  EXPECT_FALSE(in_transaction(*b));
  try {
    SQLite::Transaction t(*b, SQLite::TransactionBehavior::IMMEDIATE);
    ADD_FAILURE() << "two writers at once";
  } catch (const SQLite::Exception& e) {
    EXPECT_TRUE(is_lock(e));
    EXPECT_EQ(failure_reason(e, b.get()), "locked by another program");
  }
  // An exception that is not SQLite's, with no connection to ask: its own text must come back
  // unchanged.
  const std::runtime_error plain("archive: something else");
  EXPECT_FALSE(is_lock(plain));
  EXPECT_EQ(failure_reason(plain, nullptr), "archive: something else");
}

}  // namespace
}  // namespace satcon::sqlite
