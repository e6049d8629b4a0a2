// Shared by the archive tests: a temporary directory, frames of known content, and reading an
// archive file back with plain SQL.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/files.h"
#include "support/frames.h"

namespace satcon::test {

using namespace std::chrono_literals;

// Generous: waits end as soon as their condition holds.
inline constexpr std::chrono::milliseconds kWait = 20s;

// The writer's options with failures retried at once, so tests of faults do not wait seconds.
inline ArchiveOptions quick() {
  ArchiveOptions o;
  o.retry_ms = 20;
  return o;
}

using support::TempDir;

// A DOVE telemetry frame of `channels` channels whose raw values follow from `n`, at `time_ms`;
// channel k is "Ch k" in mA with the value 0.5 * raw + k.
inline ArchivedFrame telemetry_frame(int n, int64_t time_ms, bool recorded, int channels = 80) {
  ArchivedFrame a;
  a.time_ms = time_ms;
  a.time_recorded = recorded;
  set_archive_text(a.satellite, "DOVE");
  a.kind = ArchivedKind::telemetry;
  support::Bytes pairs;
  for (int ch = 0; ch < channels; ++ch) {
    const auto raw = static_cast<uint8_t>((n * 7 + ch * 3) & 0xFF);
    pairs.push_back(static_cast<uint8_t>(ch));
    pairs.push_back(raw);
    add_channel_value(a, ch, "Ch " + std::to_string(ch), raw, true, 0.5f * raw + static_cast<float>(ch), "mA");
  }
  const support::Bytes bytes = support::tlm("DOVE", pairs);
  set_archived_bytes(a, bytes.data(), static_cast<int>(bytes.size()));
  return a;
}

// A frame's value as telemetry_frame() makes it.
inline float telemetry_value(int n, int ch) { return 0.5f * static_cast<float>((n * 7 + ch * 3) & 0xFF) + static_cast<float>(ch); }

// Plain SQL on the archive file, as the sqlite3 shell would see it.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : db_(path, SQLite::OPEN_READONLY) {}
  int64_t count(const std::string& sql) { return db_.execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return db_.execAndGet(sql).getString(); }
  SQLite::Database& db() { return db_; }

 private:
  SQLite::Database db_;
};

}  // namespace satcon::test
