// The archive's writer thread: takes queued frames in transactions of a burst or of at most
// batch_ms, keeps them in memory while the archive cannot be written, and reopens it to retry.
//
// Locking: `m` guards the queue, the counters and the state; the thread alone touches the
// connection and the batch it is writing, and takes `m` only to move the queue into the batch
// and to publish the outcome, so submit() never waits for SQLite.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "archive/archive.h"
#include "archive/internal.h"

namespace satcon {

using namespace archive_internal;
using Clock = std::chrono::steady_clock;

namespace {

// What a channel row is unique by.
struct ChannelKey {
  char satellite[kArchiveSatelliteSize] = {};
  int channel = -1;
  char name[kArchiveNameSize] = {};
  char units[kArchiveUnitsSize] = {};

  bool operator==(const ChannelKey& o) const {
    return channel == o.channel && std::memcmp(satellite, o.satellite, sizeof satellite) == 0 &&
           std::memcmp(name, o.name, sizeof name) == 0 && std::memcmp(units, o.units, sizeof units) == 0;
  }
};

struct ChannelKeyHash {
  std::size_t operator()(const ChannelKey& k) const {
    // FNV-1a over the fields; they are zero-filled past their text, so equal keys hash alike.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, std::size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(k.satellite, sizeof k.satellite);
    mix(&k.channel, sizeof k.channel);
    mix(k.name, sizeof k.name);
    mix(k.units, sizeof k.units);
    return static_cast<std::size_t>(h);
  }
};

// Copies a fixed field with whatever follows its terminator zeroed.
template <std::size_t N>
void copy_field(char (&to)[N], const char (&from)[N]) {
  set_archive_text(to, std::string_view(from, strnlen_bounded(from, N)));
}

constexpr int64_t kSmallIds = 1 << 16;

// The channel id last used for a channel number; id -1 when none yet.
constexpr int kRecent = 256;
struct Recent {
  ChannelKey key;
  int64_t id = -1;
};

// An open archive and its prepared statements; dropped whole after any failure, so that the
// next try opens the file afresh (made writable again, space freed, a lock gone).
struct Connection {
  std::unique_ptr<SQLite::Database> db;
  SQLite::Statement insert_frame;
  SQLite::Statement insert_channel;
  SQLite::Statement find_channel;
  SQLite::Statement insert_run;
  std::unordered_map<ChannelKey, int64_t, ChannelKeyHash> channel_ids;
  Recent recent[kRecent];

  explicit Connection(std::unique_ptr<SQLite::Database> d)
      : db(std::move(d)),
        insert_frame(*db,
                     "INSERT OR IGNORE INTO frames (time_ms, recorded, satellite, source, destination, kind, bytes) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)"),
        insert_channel(*db, "INSERT OR IGNORE INTO channels (satellite, key, name, units) VALUES (?, ?, ?, ?)"),
        find_channel(*db, "SELECT id FROM channels WHERE satellite = ? AND key = ? AND name = ? AND units = ?"),
        insert_run(*db,
                   "INSERT INTO samples (channel, first_ms, last_ms, first_frame, count, data) VALUES (?, ?, ?, ?, ?, ?)") {}
};

// What one committed batch added.
struct Written {
  uint64_t frames = 0, values = 0, duplicates = 0;
};

std::size_t cost_of(const ArchivedFrame& f) { return std::max<std::size_t>(1, f.values.size()); }

}  // namespace

struct ArchiveWriter::Impl {
  std::string path;
  ArchiveOptions opt;

  mutable std::mutex m;
  std::condition_variable work_cv;   // the thread waits for frames, a flush or the stop
  std::condition_variable state_cv;  // callers wait for an outcome or for room
  std::deque<ArchivedFrame> pending;
  Clock::time_point first_pending_at;
  std::size_t pending_cost = 0, pending_values = 0;
  std::size_t batch_cost = 0, batch_values = 0;
  uint64_t accepted = 0;  // frames queued
  uint64_t done = 0;      // frames committed or found already there
  ArchiveState st;
  bool flush_wanted = false;
  bool stopping = false;
  bool closed = false;
  Clock::time_point give_up_at;
  Clock::time_point retry_at;
  ArchiveState final_state;

  // The thread's own.
  std::deque<ArchivedFrame> batch;
  std::optional<Connection> conn;
  std::vector<std::vector<Sample>> runs;  // samples of the batch by channel slot
  // The slot of each channel id in the batch: by index for the small ids a channel table has,
  // by map for any other.
  std::vector<int> slot_by_id;
  std::unordered_map<int64_t, std::size_t> slot_of_large_id;
  std::vector<int64_t> slot_ids;  // channel id of each slot in use
  std::vector<std::size_t> run_lengths;
  std::string json;
  std::thread thread;

  Impl(std::string p, ArchiveOptions o) : path(std::move(p)), opt(o) {}

  ArchiveState snapshot() const {
    ArchiveState s = st;
    s.values_waiting = pending_values + batch_values;
    return s;
  }

  std::size_t waiting_cost() const { return pending_cost + batch_cost; }
  bool has_room(std::size_t cost) const { return waiting_cost() == 0 || waiting_cost() + cost <= opt.max_waiting_values; }

  bool submit(ArchivedFrame&& frame, bool wait) {
    const std::size_t cost = cost_of(frame);
    std::unique_lock lock(m);
    if (wait) state_cv.wait(lock, [&] { return !st.ok || stopping || has_room(cost); });
    if (stopping || !has_room(cost)) {
      st.values_dropped += frame.values.size();
      return false;
    }
    if (pending.empty()) first_pending_at = Clock::now();
    const bool crossed = pending_cost < opt.batch_values && pending_cost + cost >= opt.batch_values;
    pending.push_back(std::move(frame));
    pending_cost += cost;
    pending_values += pending.back().values.size();
    ++accepted;
    if (pending.size() == 1 || crossed) work_cv.notify_one();
    return true;
  }

  int64_t channel_id(Connection& c, const ArchivedFrame& f, const ArchivedValue& v) {
    // Frames of a satellite carry the same channels one after another: the last id of each
    // channel number answers most lookups without building a key.
    Recent* recent = v.channel >= 0 && v.channel < kRecent ? &c.recent[v.channel] : nullptr;
    if (recent != nullptr && recent->id >= 0 && std::memcmp(recent->key.satellite, f.satellite, sizeof f.satellite) == 0 &&
        std::memcmp(recent->key.name, v.name, sizeof v.name) == 0 &&
        std::memcmp(recent->key.units, v.units, sizeof v.units) == 0) {
      return recent->id;
    }
    const int64_t id = lookup_channel(c, f, v);
    if (recent != nullptr) {
      copy_field(recent->key.satellite, f.satellite);
      copy_field(recent->key.name, v.name);
      copy_field(recent->key.units, v.units);
      recent->id = id;
    }
    return id;
  }

  int64_t lookup_channel(Connection& c, const ArchivedFrame& f, const ArchivedValue& v) {
    ChannelKey key;
    copy_field(key.satellite, f.satellite);
    key.channel = v.channel < 0 ? -1 : v.channel;
    copy_field(key.name, v.name);
    copy_field(key.units, v.units);
    if (auto it = c.channel_ids.find(key); it != c.channel_ids.end()) return it->second;
    auto bind_key = [&](SQLite::Statement& s) {
      s.bindNoCopy(1, key.satellite);
      if (key.channel >= 0) {
        s.bind(2, key.channel);
      } else {
        s.bindNoCopy(2, key.name);
      }
      s.bindNoCopy(3, key.name);
      s.bindNoCopy(4, key.units);
    };
    bind_key(c.insert_channel);
    c.insert_channel.exec();
    c.insert_channel.reset();
    bind_key(c.find_channel);
    c.find_channel.executeStep();
    const int64_t id = c.find_channel.getColumn(0).getInt64();
    c.find_channel.reset();
    c.channel_ids.emplace(key, id);
    return id;
  }

  std::size_t slot_for(int64_t id) {
    int* small = nullptr;
    if (id >= 0 && id < kSmallIds) {
      if (static_cast<std::size_t>(id) >= slot_by_id.size()) slot_by_id.resize(static_cast<std::size_t>(id) + 1, -1);
      small = &slot_by_id[static_cast<std::size_t>(id)];
      if (*small >= 0) return static_cast<std::size_t>(*small);
    } else if (auto it = slot_of_large_id.find(id); it != slot_of_large_id.end()) {
      return it->second;
    }
    const std::size_t slot = slot_ids.size();
    slot_ids.push_back(id);
    if (slot >= runs.size()) runs.emplace_back();
    if (small != nullptr) {
      *small = static_cast<int>(slot);
    } else {
      slot_of_large_id.emplace(id, slot);
    }
    return slot;
  }

  void write_batch(Connection& c, Written& w) {
    SQLite::Transaction t(*c.db, SQLite::TransactionBehavior::IMMEDIATE);
    for (auto& r : runs) r.clear();
    for (int64_t id : slot_ids) {
      if (id < kSmallIds) slot_by_id[static_cast<std::size_t>(id)] = -1;
    }
    slot_ids.clear();
    slot_of_large_id.clear();
    for (const ArchivedFrame& f : batch) {
      SQLite::Statement& q = c.insert_frame;
      q.bind(1, static_cast<int64_t>(f.time_ms));
      q.bind(2, f.time_recorded ? 1 : 0);
      q.bindNoCopy(3, f.satellite);
      q.bindNoCopy(4, f.source);
      q.bindNoCopy(5, f.destination);
      q.bindNoCopy(6, f.kind == ArchivedKind::status ? "status" : "telemetry");
      q.bindNoCopy(7, f.bytes, std::clamp(f.len, 0, kArchiveFrameBytes));
      const int added = q.exec();
      q.reset();
      if (added == 0) {
        // The same recorded frame is already there: its values are too.
        ++w.duplicates;
        continue;
      }
      const int64_t frame_id = c.db->getLastInsertRowid();
      ++w.frames;
      w.values += f.values.size();
      int seq = 0;
      for (const ArchivedValue& v : f.values) {
        const std::size_t slot = slot_for(channel_id(c, f, v));
        runs[slot].push_back(Sample{f.time_ms, frame_id, seq++, v.raw, v.calibrated, v.value});
      }
    }
    for (std::size_t slot = 0; slot < slot_ids.size(); ++slot) {
      const int64_t id = slot_ids[slot];
      std::vector<Sample>& samples = runs[slot];
      cut_runs(samples, run_lengths);
      std::size_t at = 0;
      for (std::size_t n : run_lengths) {
        json.clear();
        append_samples_json(samples.data() + at, n, json);
        SQLite::Statement& q = c.insert_run;
        q.bind(1, static_cast<int64_t>(id));
        q.bind(2, static_cast<int64_t>(samples[at].time_ms));
        q.bind(3, static_cast<int64_t>(samples[at + n - 1].time_ms));
        q.bind(4, static_cast<int64_t>(samples[at].frame));
        q.bind(5, static_cast<int64_t>(n));
        q.bindNoCopy(6, json);
        q.exec();
        q.reset();
        at += n;
      }
    }
    t.commit();
  }

  // One try: open the archive if it is not, and write the batch if there is one.
  bool attempt(Written& w, std::string& reason) {
    try {
      if (!conn) conn.emplace(open_writable(path, opt.busy_timeout_ms));
      if (!batch.empty()) write_batch(*conn, w);
      return true;
    } catch (const std::exception& e) {
      reason = failure_reason(e, conn ? conn->db.get() : nullptr);
      conn.reset();
      return false;
    }
  }

  // Moves queued frames into the batch, whole, up to batch_values (at least one frame): a
  // transaction of a bounded size commits soon, and the queue fills meanwhile.
  void take_batch() {
    std::size_t room = batch_cost < opt.batch_values ? opt.batch_values - batch_cost : 0;
    // The whole queue fits: taken in one swap, so the lock that submit() needs is held for
    // moments, not for a move of every frame.
    if (batch.empty() && !pending.empty() && pending_cost <= room) {
      batch.swap(pending);
      batch_cost = pending_cost;
      batch_values = pending_values;
      pending_cost = pending_values = 0;
      flush_wanted = false;
      return;
    }
    while (!pending.empty() && (batch.empty() || cost_of(pending.front()) <= room)) {
      const std::size_t cost = cost_of(pending.front());
      room = room > cost ? room - cost : 0;
      batch_cost += cost;
      batch_values += pending.front().values.size();
      pending_cost -= cost;
      pending_values -= pending.front().values.size();
      batch.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    if (pending.empty()) flush_wanted = false;
  }

  void run() {
    bool tried_since_stop = false;
    std::unique_lock lock(m);
    for (bool first = true;; first = false) {
      // The first pass opens the archive at once, so that one that cannot be written is
      // reported before any frame comes.
      if (!first && !st.ok) {
        // Failing: try again every retry_ms; once stopping, at once and then until give_up_at.
        if (!(stopping && !tried_since_stop)) {
          const Clock::time_point until = stopping ? std::min(retry_at, give_up_at) : retry_at;
          work_cv.wait_until(lock, until, [&] { return stopping && !tried_since_stop; });
          if (stopping && tried_since_stop && Clock::now() >= give_up_at) break;
        }
      } else if (!first) {
        work_cv.wait(lock, [&] { return stopping || !pending.empty(); });
        if (stopping && pending.empty()) break;
        if (!stopping) {
          // Gather a quarter of a second's frames, or a burst, into one transaction.
          work_cv.wait_until(lock, first_pending_at + std::chrono::milliseconds(opt.batch_ms),
                             [&] { return stopping || flush_wanted || pending_cost >= opt.batch_values; });
        }
      }
      if (stopping) tried_since_stop = true;
      take_batch();
      lock.unlock();

      Written w;
      std::string reason;
      const bool ok = attempt(w, reason);

      lock.lock();
      if (ok) {
        st.ok = true;
        st.reason.clear();
        st.frames_written += w.frames;
        st.values_written += w.values;
        st.frames_duplicate += w.duplicates;
        done += batch.size();
        batch.clear();
        batch_cost = batch_values = 0;
      } else {
        st.ok = false;
        st.reason = std::move(reason);
        retry_at = Clock::now() + std::chrono::milliseconds(opt.retry_ms);
      }
      state_cv.notify_all();
    }
    state_cv.notify_all();
  }
};

ArchiveWriter::ArchiveWriter(std::string path, ArchiveOptions options)
    : impl_(std::make_unique<Impl>(std::move(path), options)) {
  impl_->thread = std::thread([this] { impl_->run(); });
}

ArchiveWriter::~ArchiveWriter() { close(std::chrono::milliseconds(0)); }

bool ArchiveWriter::submit(ArchivedFrame&& frame) { return impl_->submit(std::move(frame), false); }

bool ArchiveWriter::submit_or_wait(ArchivedFrame&& frame) { return impl_->submit(std::move(frame), true); }

ArchiveState ArchiveWriter::state() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed ? impl_->final_state : impl_->snapshot();
}

bool ArchiveWriter::flush(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock lock(d.m);
  const uint64_t target = d.accepted;
  d.flush_wanted = true;
  d.work_cv.notify_one();
  return d.state_cv.wait_for(lock, timeout, [&] { return d.done >= target; });
}

bool ArchiveWriter::wait_until(const std::function<bool(const ArchiveState&)>& done,
                               std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock lock(d.m);
  return d.state_cv.wait_for(lock, timeout, [&] { return done(d.closed ? d.final_state : d.snapshot()); });
}

ArchiveState ArchiveWriter::close(std::chrono::milliseconds keep_trying) {
  Impl& d = *impl_;
  {
    std::unique_lock lock(d.m);
    if (d.stopping) {
      // Closed, or being closed by another thread: its outcome is this one's too.
      d.state_cv.wait(lock, [&] { return d.closed; });
      return d.final_state;
    }
    d.stopping = true;
    d.give_up_at = Clock::now() + keep_trying;
    d.work_cv.notify_one();
    d.state_cv.notify_all();
  }
  d.thread.join();
  std::lock_guard lock(d.m);
  d.conn.reset();
  d.closed = true;
  d.final_state = d.snapshot();
  d.state_cv.notify_all();
  return d.final_state;
}

const std::string& ArchiveWriter::path() const { return impl_->path; }

}  // namespace satcon
