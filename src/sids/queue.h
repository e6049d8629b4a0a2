// The SQLite queue table the sender thread works on; the sids module's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/sqlite.h"

namespace satcon::sids {

// One request to make: a frame's body for one server.
struct QueueRow {
  std::string server;  // server_key() of the URL
  int norad_id = 0;
  int64_t frame_ms = 0;
  bool time_recorded = false;
  int64_t queued_ms = 0;
  std::string body;
  std::string frame;  // its bytes: a frame with a recorded time is queued once per server
};

// The oldest request of a server.
struct QueueItem {
  int64_t id = 0;
  int norad_id = 0;
  int64_t frame_ms = 0;
  std::string body;
};

// What names a server in the file: its host and a digest of the whole URL, so that a key or
// token in the URL is not written to disk.
std::string server_key(const std::string& host, const std::string& url);

// The sids_queue table in a database file of its own or shared with the archive; one
// connection, used by one thread at a time.
class Queue {
 public:
  Queue() = default;
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Opens or creates the file and the table; false with one line in `error`.
  bool open(const std::string& path, std::string& error);
  // All rows in one transaction, or none of them; a row whose frame (recorded time, satellite,
  // bytes) the server already has waiting is left out. added[i]: row i went in.
  bool insert(const std::vector<QueueRow>& rows, std::vector<bool>& added);
  // The oldest row of `server` into `item`; false on a database error, `found` false when the
  // server has nothing queued.
  bool next(const std::string& server, QueueItem& item, bool& found);
  // Removes one row; false on a database error.
  bool remove(int64_t id);
  // Rows queued for `server`; false on a database error.
  bool count(const std::string& server, uint64_t& n);
  // SQLite's message for the last failure.
  const std::string& error() const { return error_; }

 private:
  // Creates the table or brings an older one up to date.
  void make_table();
  // False with error() set from the failure.
  bool failed(const std::exception& e);

  std::unique_ptr<SQLite::Database> db_;
  std::optional<SQLite::Statement> insert_, next_, remove_, count_;
  std::string error_;
};

}  // namespace satcon::sids
