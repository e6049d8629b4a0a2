// The archive's writer thread: takes queued frames in transactions of a burst or of at most
// batch_ms, keeps them in memory while the archive cannot be written, and reopens it to retry.
//
// Locking: `m` guards the queue, the counters and the state; the thread alone touches the
// connection and the batch it is writing, and takes `m` only to swap the queue for the batch
// and to publish each commit, so submit() never waits for SQLite.
//
// The queue is records in blocks of memory that are used again from one batch to the next:
// queueing a frame copies a few hundred bytes and allocates nothing, and the thread takes
// everything waiting in one swap however much it is.
//
// Checkpoints (copying the write-ahead log into the database) run on a thread and connection of
// their own, so that the writer goes on appending meanwhile.
#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "archive/archive.h"
#include "archive/samples.h"
#include "archive/schema.h"

namespace satcon {

using namespace archive_internal;
using Clock = std::chrono::steady_clock;
constexpr auto kQuietLockRetry = std::chrono::milliseconds(50);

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

// A queued frame's header; its bytes and then its values follow it in the block.
struct Queued {
  int64_t time_ms;
  ArchivedKind kind;
  bool recorded;
  char satellite[kArchiveSatelliteSize];
  char source[kArchiveCallsignSize];
  char destination[kArchiveCallsignSize];
  uint16_t len;
  uint32_t value_count;
  uint16_t values_at;    // where its values start in the record
  uint32_t labels_at;    // index into Queue::labels
  uint32_t size;         // of the whole record, header included
};

// What a frame weighs against the bound: its values, and a frame without any counts as one.
std::size_t cost_of(std::size_t values) { return std::max<std::size_t>(1, values); }

constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr std::size_t kBlockSize = 256 * 1024;
// Blocks kept for reuse once a burst has passed; beyond them memory goes back.
constexpr std::size_t kSpareBlocks = 64;

struct Block {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;  // room
  std::size_t used = 0;
};

// Frames waiting, as records in blocks of memory: queueing one copies a few hundred bytes, and
// the blocks a written batch gave back are taken again, so that a queue that keeps filling
// neither copies what it holds nor touches fresh pages.
class Queue {
 public:
  // A position in the queue: a block and an offset in it.
  struct Cursor {
    std::size_t block = 0, offset = 0;
  };
  struct View {
    const Queued* head = nullptr;
    const uint8_t* bytes = nullptr;
    const ArchivedValue* values = nullptr;
  };

  bool empty() const { return frames_ == 0; }
  std::size_t frames() const { return frames_; }
  std::size_t cost() const { return cost_; }
  std::size_t values() const { return values_; }
  const std::shared_ptr<const ArchiveLabels>& labels(const Queued& q) const { return labels_[q.labels_at]; }

  void push(const ArchivedFrame& f, std::vector<Block>& spare) {
    const std::size_t n = f.values.size();
    const int len = std::clamp(f.len, 0, kArchiveFrameBytes);
    const std::size_t values_at = aligned(sizeof(Queued) + static_cast<std::size_t>(len));
    const std::size_t size = aligned(values_at + n * sizeof(ArchivedValue));
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
      Block b;
      if (!spare.empty() && spare.back().size >= size) {
        b = std::move(spare.back());
        spare.pop_back();
      } else {
        b.size = std::max(kBlockSize, size);
        b.data = std::make_unique_for_overwrite<std::byte[]>(b.size);
      }
      b.used = 0;
      blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    std::byte* at = b.data.get() + b.used;
    b.used += size;
    auto* q = new (at) Queued{};
    q->time_ms = f.time_ms;
    q->kind = f.kind;
    q->recorded = f.time_recorded;
    copy_field(q->satellite, f.satellite);
    copy_field(q->source, f.source);
    copy_field(q->destination, f.destination);
    q->len = static_cast<uint16_t>(len);
    q->value_count = static_cast<uint32_t>(n);
    q->values_at = static_cast<uint16_t>(values_at);
    q->size = static_cast<uint32_t>(size);
    std::memcpy(at + sizeof(Queued), f.bytes, q->len);
    if (n > 0) std::memcpy(at + values_at, f.values.data(), n * sizeof(ArchivedValue));
    if (labels_.empty() || labels_.back() != f.labels) labels_.push_back(f.labels);
    q->labels_at = static_cast<uint32_t>(labels_.size() - 1);
    ++frames_;
    cost_ += cost_of(n);
    values_ += n;
  }

  // The frame at `c`, and `c` moved past it; false at the end.
  bool next(Cursor& c, View& v) const {
    while (c.block < blocks_.size() && c.offset >= blocks_[c.block].used) {
      ++c.block;
      c.offset = 0;
    }
    if (c.block >= blocks_.size()) return false;
    const std::byte* at = blocks_[c.block].data.get() + c.offset;
    v.head = std::launder(reinterpret_cast<const Queued*>(at));
    v.bytes = reinterpret_cast<const uint8_t*>(at + sizeof(Queued));
    v.values = std::launder(reinterpret_cast<const ArchivedValue*>(at + v.head->values_at));
    c.offset += v.head->size;
    return true;
  }

  // Empties the queue, its blocks handed to `spare` up to the number kept.
  void clear(std::vector<Block>& spare) {
    for (Block& b : blocks_)
      if (spare.size() < kSpareBlocks && b.size == kBlockSize) spare.push_back(std::move(b));
    blocks_.clear();
    labels_.clear();
    frames_ = cost_ = values_ = 0;
  }
  void swap(Queue& o) noexcept {
    blocks_.swap(o.blocks_);
    labels_.swap(o.labels_);
    std::swap(frames_, o.frames_);
    std::swap(cost_, o.cost_);
    std::swap(values_, o.values_);
  }

 private:
  std::vector<Block> blocks_;
  // The frames' labels, kept alive while they wait; a frame names the same list as the one
  // before it most of the time, so a list is added only when it changes.
  std::vector<std::shared_ptr<const ArchiveLabels>> labels_;
  std::size_t frames_ = 0, cost_ = 0, values_ = 0;
};

// The channel ids of one list of labels and satellite: per label, the channel number last seen
// with it and that channel's id, so that most values find their id by two indexes.
struct LabelIds {
  std::shared_ptr<const ArchiveLabels> labels;  // held, so that its address names it alone
  char satellite[kArchiveSatelliteSize] = {};
  std::vector<std::pair<int, int64_t>> by_label;
};
constexpr std::size_t kLabelLists = 32;

// WAL pages that wake the checkpointer once the writer has caught up (SQLite's own default);
// while it is behind a burst, the log is left to grow up to the second figure (1 GiB of 16 KiB
// pages), because a checkpoint's writes and syncs slow every commit made meanwhile by half. At
// the third the writer copies them itself, should the checkpointer not keep up.
constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointBusyPages = 64 * kCheckpointPages;
constexpr int kCheckpointInlinePages = 4 * kCheckpointBusyPages;

// An open archive and its prepared statements; dropped whole after any failure, so that the
// next try opens the file afresh (made writable again, space freed, a lock gone).
struct Connection {
  std::unique_ptr<SQLite::Database> db;
  SQLite::Statement insert_frame;
  SQLite::Statement insert_channel;
  SQLite::Statement find_channel;
  SQLite::Statement insert_run;
  std::unordered_map<ChannelKey, int64_t, ChannelKeyHash> channel_ids;
  std::vector<LabelIds> label_ids;
  std::size_t last_label_ids = 0;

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

}  // namespace

struct ArchiveWriter::Impl {
  std::string path;
  ArchiveOptions opt;

  // What the console's thread and the writer share sits on cache lines of its own, away from
  // what the writer reads for every frame: a line written by one thread and read by the other
  // moves between their cores each time.
  alignas(64) mutable std::mutex m;
  std::condition_variable work_cv;   // the thread waits for frames, a flush or the stop
  std::condition_variable state_cv;  // callers wait for an outcome or for room
  Queue pending;
  std::vector<Block> spare;  // blocks of written batches, for the queue to fill again
  Clock::time_point first_pending_at;
  std::size_t batch_cost = 0, batch_values = 0;  // what the batch holds that is not committed yet
  std::size_t batch_frames = 0;
  uint64_t accepted = 0;  // frames queued
  uint64_t done = 0;      // frames committed or found already there
  ArchiveState st;
  bool flush_wanted = false;
  std::size_t room_wanted = 0;  // full() found less than this: told once it is there
  bool stopping = false;
  bool closed = false;
  std::mutex close_m;  // one closer at a time: a later one finds the first one's outcome
  Clock::time_point give_up_at;
  Clock::time_point retry_at;
  // A lock answered before it lasted the busy timeout: tried again quietly from locked_from on.
  bool lock_retry = false;
  Clock::time_point locked_from{};
  ArchiveState final_state;

  // The thread's own.
  alignas(64) Queue batch;
  Queue::Cursor batch_next;  // the batch's first frame not committed yet
  std::optional<Connection> conn;
  std::vector<std::vector<Sample>> runs;  // samples of the transaction by channel slot
  // The slot of each channel id in the transaction: by index for the small ids a channel table
  // has, by map for any other.
  std::vector<int> slot_by_id;
  std::unordered_map<int64_t, std::size_t> slot_of_large_id;
  std::vector<int64_t> slot_ids;  // channel id of each slot in use
  std::vector<std::size_t> run_lengths;
  std::string json;
  std::vector<std::unique_ptr<ValueTexts>> value_texts;  // by small channel id

  // The checkpointer's.
  std::mutex checkpoint_m;
  std::condition_variable checkpoint_cv;
  bool checkpoint_wanted = false;
  int wal_pages = 0;  // after the writer's last commit (its thread's own)
  bool checkpoint_stop = false;

  // Readable when the state has news for a caller that waits on descriptors.
  WakeupFd wakeup;

  // Last: they end before what they use goes.
  WorkerThread checkpointer;
  WorkerThread thread;

  Impl(std::string p, ArchiveOptions o) : path(std::move(p)), opt(o) {}

  // Works (again); `m` held.
  void set_ok() {
    if (!st.ok) tell();
    st.ok = true;
    st.reason.clear();
    st.locked = false;
  }

  // The archive failed, failed for another reason, or works again.
  void tell() { wakeup.notify(); }

  ArchiveState snapshot() const {
    ArchiveState s = st;
    s.values_waiting = pending.values() + batch_values;
    return s;
  }

  std::size_t waiting_cost() const { return pending.cost() + batch_cost; }
  bool has_room(std::size_t cost) const { return waiting_cost() == 0 || waiting_cost() + cost <= opt.max_waiting_values; }
  // Whether the queue is worth a transaction now rather than at the end of batch_ms: a burst, a
  // queue so full that a burst would not fit, or a reader held back for room.
  bool batch_due() const {
    return pending.cost() >= std::min(opt.batch_values, opt.max_waiting_values / 2) || room_wanted > 0;
  }
  // `m` held: tells a reader held back by full() that its room is there.
  void tell_room() {
    if (room_wanted > 0 && has_room(room_wanted)) {
      room_wanted = 0;
      tell();
    }
  }

  // over: past the bound.
  bool submit(const ArchivedFrame& frame, bool over) {
    std::unique_lock lock(m);
    return queue(lock, frame, over);
  }

  bool submit_or_wait(const ArchivedFrame& frame, const std::function<bool()>& meanwhile) {
    const std::size_t cost = cost_of(frame.values.size());
    std::unique_lock lock(m);
    // A lock passes by itself: the importer waits for it as it waits for room.
    auto ready = [&] { return (!st.ok && !st.locked) || stopping || has_room(cost); };
    bool gave_up = false;
    while (!state_cv.wait_for(lock, std::chrono::milliseconds(200), ready)) {
      if (!meanwhile) continue;
      lock.unlock();
      gave_up = !meanwhile();
      lock.lock();
      if (gave_up) break;
    }
    return queue(lock, frame, gave_up);
  }

  // `lock` holds `m`; let go before the writer is woken.
  bool queue(std::unique_lock<std::mutex>& lock, const ArchivedFrame& frame, bool over) {
    const std::size_t cost = cost_of(frame.values.size());
    if (stopping || !(over || has_room(cost))) {
      st.values_dropped += frame.values.size();
      return false;
    }
    const bool was_empty = pending.empty();
    if (was_empty) first_pending_at = Clock::now();
    const std::size_t due = std::min(opt.batch_values, opt.max_waiting_values / 2);
    const bool crossed = pending.cost() < due && pending.cost() + cost >= due;
    pending.push(frame, spare);
    ++accepted;
    // Woken after the lock is let go, so that the writer does not wake only to wait for it.
    lock.unlock();
    if (was_empty || crossed) work_cv.notify_one();
    return true;
  }

  // The channel ids of frames of `satellite` whose labels are `labels` (found once a frame).
  LabelIds& ids_for(Connection& c, const char (&satellite)[kArchiveSatelliteSize],
                    const std::shared_ptr<const ArchiveLabels>& labels) {
    auto same = [&](const LabelIds& l) {
      return l.labels == labels && std::memcmp(l.satellite, satellite, sizeof satellite) == 0;
    };
    if (c.last_label_ids < c.label_ids.size() && same(c.label_ids[c.last_label_ids])) return c.label_ids[c.last_label_ids];
    for (std::size_t i = 0; i < c.label_ids.size(); ++i) {
      if (same(c.label_ids[i])) {
        c.last_label_ids = i;
        return c.label_ids[i];
      }
    }
    if (c.label_ids.size() >= kLabelLists) c.label_ids.clear();
    LabelIds& ids = c.label_ids.emplace_back();
    ids.labels = labels;
    copy_field(ids.satellite, satellite);
    ids.by_label.assign((labels ? labels->size() : 0) + 1, {INT_MIN, -1});
    c.last_label_ids = c.label_ids.size() - 1;
    return ids;
  }

  // The id of the channel of value `v` of a frame whose labels' ids are `ids`.
  int64_t channel_id(Connection& c, LabelIds& ids, const char (&satellite)[kArchiveSatelliteSize],
                     const ArchivedValue& v) {
    // A label past the list is the empty one, kept in the last place. The list's size is read
    // from the ids, not the list: the list shares its memory with its use count, which the
    // console's thread changes for every frame.
    const std::size_t size = ids.by_label.size() - 1;
    const std::size_t at = v.label < size ? v.label : size;
    auto& known = ids.by_label[at];
    if (known.first == v.channel && known.second >= 0) return known.second;
    static const ArchiveLabels kNone;
    static const ArchiveLabel kEmpty{};
    const ArchiveLabels& list = ids.labels ? *ids.labels : kNone;
    const ArchiveLabel& label = v.label < list.size() ? list[v.label] : kEmpty;
    known = {v.channel, lookup_channel(c, satellite, v.channel, label)};
    return known.second;
  }

  int64_t lookup_channel(Connection& c, const char (&satellite)[kArchiveSatelliteSize], int channel,
                         const ArchiveLabel& label) {
    ChannelKey key;
    copy_field(key.satellite, satellite);
    key.channel = channel < 0 ? -1 : channel;
    copy_field(key.name, label.name);
    copy_field(key.units, label.units);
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

  // The value texts of a channel; a text is checked against its float, so they stay good
  // whatever the id comes to mean after a reopening.
  ValueTexts* texts_of(int64_t id) {
    if (id < 0 || id >= kSmallIds) return nullptr;
    const auto at = static_cast<std::size_t>(id);
    if (at >= value_texts.size()) value_texts.resize(at + 1);
    if (!value_texts[at]) value_texts[at] = std::make_unique<ValueTexts>();
    return value_texts[at].get();
  }

  // What one transaction took from the batch.
  struct Taken {
    std::size_t frames = 0, cost = 0, values = 0;
  };

  // One transaction: the batch's frames from `from`, whole, up to batch_values values (at least
  // one frame); `from` is moved past them once they are committed.
  void write_transaction(Connection& c, Queue::Cursor& from, Written& w, Taken& taken) {
    SQLite::Transaction t(*c.db, SQLite::TransactionBehavior::IMMEDIATE);
    for (auto& r : runs) r.clear();
    for (int64_t id : slot_ids) {
      if (id < kSmallIds) slot_by_id[static_cast<std::size_t>(id)] = -1;
    }
    slot_ids.clear();
    slot_of_large_id.clear();
    const std::size_t most = opt.batch_values;
    Queue::Cursor end = from;
    for (Queue::Cursor next = from;;) {
      Queue::View v;
      if (!batch.next(next, v)) break;
      const Queued& f = *v.head;
      if (taken.frames > 0 && taken.cost + cost_of(f.value_count) > most) break;
      end = next;
      ++taken.frames;
      taken.cost += cost_of(f.value_count);
      taken.values += f.value_count;
      SQLite::Statement& q = c.insert_frame;
      q.bind(1, static_cast<int64_t>(f.time_ms));
      q.bind(2, f.recorded ? 1 : 0);
      q.bindNoCopy(3, f.satellite);
      q.bindNoCopy(4, f.source);
      q.bindNoCopy(5, f.destination);
      q.bindNoCopy(6, f.kind == ArchivedKind::status ? "status" : "telemetry");
      q.bindNoCopy(7, v.bytes, f.len);
      const int added = q.exec();
      q.reset();
      if (added == 0) {
        // The same recorded frame is already there: its values are too.
        ++w.duplicates;
        continue;
      }
      const int64_t frame_id = c.db->getLastInsertRowid();
      ++w.frames;
      w.values += f.value_count;
      LabelIds& ids = ids_for(c, f.satellite, batch.labels(f));
      for (std::size_t i = 0; i < f.value_count; ++i) {
        const ArchivedValue& val = v.values[i];
        const std::size_t slot = slot_for(channel_id(c, ids, f.satellite, val));
        runs[slot].push_back(Sample{f.time_ms, frame_id, static_cast<int>(i), val.raw, val.calibrated, val.value});
      }
    }
    for (std::size_t slot = 0; slot < slot_ids.size(); ++slot) {
      const int64_t id = slot_ids[slot];
      std::vector<Sample>& samples = runs[slot];
      cut_runs(samples, run_lengths);
      std::size_t at = 0;
      for (std::size_t n : run_lengths) {
        json.clear();
        append_samples_json(samples.data() + at, n, json, texts_of(id));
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
    from = end;
  }

  // After each commit: the WAL's pages so far.
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages) {
    static_cast<Impl*>(self)->wal_pages = pages;
    if (pages >= kCheckpointInlinePages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // After a commit: a checkpoint when the writer has nothing more to write and the log has
  // grown, or when it has grown far while the writer is behind.
  void maybe_checkpoint(bool caught_up) {
    if (wal_pages < (caught_up ? kCheckpointPages : kCheckpointBusyPages)) return;
    std::lock_guard lock(checkpoint_m);
    checkpoint_wanted = true;
    checkpoint_cv.notify_one();
  }

  // One try: open the archive if it is not, and write what is left of the batch, a transaction
  // at a time, each one published as it commits.
  bool attempt(std::string& reason, bool& locked) {
    try {
      if (!conn) {
        conn.emplace(open_writable(path, opt.busy_timeout_ms));
        sqlite3_wal_hook(conn->db->getHandle(), &Impl::on_wal_commit, this);
      }
      while (batch_frames > 0) {
        Written w;
        Taken taken;
        write_transaction(*conn, batch_next, w, taken);
        std::lock_guard lock(m);
        set_ok();
        st.frames_written += w.frames;
        st.values_written += w.values;
        st.frames_duplicate += w.duplicates;
        done += taken.frames;
        batch_frames -= taken.frames;
        batch_cost -= taken.cost;
        batch_values -= taken.values;
        tell_room();
        state_cv.notify_all();
        maybe_checkpoint(batch_frames == 0 && pending.empty());
      }
      return true;
    } catch (const std::exception& e) {
      reason = sqlite::failure_reason(e, conn ? conn->db.get() : nullptr);
      locked = sqlite::is_lock(e);
      conn.reset();
      return false;
    }
  }

  // Swaps the queue for the written batch: the thread takes everything waiting at once, and the
  // queue gets the batch's room back.
  void take_batch() {
    // What failed is tried again first; a written batch was emptied as it ended.
    if (batch_frames > 0) return;
    batch_next = {};
    batch.swap(pending);
    batch_frames = batch.frames();
    batch_cost = batch.cost();
    batch_values = batch.values();
    flush_wanted = false;
  }

  void run() {
    bool tried_since_stop = false;
    std::unique_lock lock(m);
    for (bool first = true;; first = false) {
      // The first pass opens the archive at once, so that one that cannot be written is
      // reported before any frame comes.
      if (!first && (!st.ok || lock_retry)) {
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
                             [&] { return stopping || flush_wanted || batch_due(); });
        }
      }
      if (stopping) tried_since_stop = true;
      take_batch();
      lock.unlock();

      std::string reason;
      bool locked = false;
      const Clock::time_point tried_at = Clock::now();
      const bool ok = attempt(reason, locked);
      // A written batch gives its blocks back; what the spares have no room for is freed here,
      // without the lock: returning memory to the system may take a while.
      std::vector<Block> freed;
      if (batch_frames == 0) batch.clear(freed);

      lock.lock();
      for (Block& b : freed) {
        if (spare.size() >= kSpareBlocks) break;
        spare.push_back(std::move(b));
      }
      if (!freed.empty()) {
        lock.unlock();
        freed.clear();
        lock.lock();
      }
      // Half: SQLite's own wait may give up a little short of its timeout.
      const auto patience = std::chrono::milliseconds(opt.busy_timeout_ms / 2);
      if (ok) {
        lock_retry = false;
        set_ok();  // also when it was opened again with nothing to commit
      } else if (locked && st.ok && (lock_retry ? locked_from : tried_at) + patience > Clock::now()) {
        // SQLite may answer "busy" at once rather than wait (another connection to the file, such
        // as another store's kept beside the archive, moved on meanwhile): a lock is told only
        // once it has been waited for.
        if (!lock_retry) locked_from = tried_at;
        lock_retry = true;
        retry_at = Clock::now() + kQuietLockRetry;
      } else {
        lock_retry = false;
        if (st.ok || st.reason != reason) tell();
        st.ok = false;
        st.reason = std::move(reason);
        st.locked = locked;
        retry_at = Clock::now() + std::chrono::milliseconds(opt.retry_ms);
      }
      state_cv.notify_all();
    }
    state_cv.notify_all();
  }

  // Copies the WAL into the database when the writer asks, on a connection of its own; a
  // checkpoint that fails is left for the next one (the writer's own errors are what is shown).
  void run_checkpoints() {
    std::unique_ptr<SQLite::Database> db;
    std::unique_lock lock(checkpoint_m);
    for (;;) {
      checkpoint_cv.wait(lock, [&] { return checkpoint_wanted || checkpoint_stop; });
      if (checkpoint_stop) break;
      checkpoint_wanted = false;
      lock.unlock();
      try {
        if (!db) db = sqlite::open(path, sqlite::Access::read_write, 0);
        if (sqlite3_wal_checkpoint_v2(db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
            SQLITE_OK) {
          db.reset();
        }
      } catch (const std::exception&) {
        db.reset();
      }
      lock.lock();
    }
  }

  void stop_checkpoints() {
    {
      std::lock_guard lock(checkpoint_m);
      checkpoint_stop = true;
      checkpoint_cv.notify_one();
    }
    checkpointer.join_within(std::chrono::milliseconds::max());
  }

  // Asks the writer to end, trying for at most `keep_trying` while the archive fails.
  void stop(std::chrono::milliseconds keep_trying) {
    std::lock_guard lock(m);
    if (stopping) return;
    stopping = true;
    give_up_at = Clock::now() + keep_trying;
    work_cv.notify_one();
    state_cv.notify_all();
  }

  // Once the writer has ended: the final state. The writer's connection closes last: the last
  // one out copies the WAL in and removes it.
  void finish() {
    stop_checkpoints();
    std::lock_guard lock(m);
    conn.reset();
    closed = true;
    final_state = snapshot();
    state_cv.notify_all();
  }
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Started<ArchiveWriter> ArchiveWriter::open(std::string path, ArchiveOptions options) {
  auto impl = std::make_unique<Impl>(std::move(path), options);
  Impl* d = impl.get();
  std::string error;
  if (!d->wakeup.open(error) ||
      !d->checkpointer.start("the archive's checkpoint thread", [d] { d->run_checkpoints(); }, error))
    return Started<ArchiveWriter>::failed("archive: " + error);
  if (!d->thread.start("the archive's writer thread", [d] { d->run(); }, error)) {
    d->stop_checkpoints();
    return Started<ArchiveWriter>::failed("archive: " + error);
  }
  return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(impl)));
}

ArchiveWriter::~ArchiveWriter() {
  if (close(std::chrono::milliseconds(0))) return;
  // Without a limit: the writer uses all that goes with it.
  impl_->thread.join_within(std::chrono::milliseconds::max());
  impl_->finish();
}

bool ArchiveWriter::submit(const ArchivedFrame& frame) { return impl_->submit(frame, false); }

bool ArchiveWriter::submit_or_wait(const ArchivedFrame& frame, const std::function<bool()>& meanwhile) {
  return impl_->submit_or_wait(frame, meanwhile);
}

void ArchiveWriter::submit_held(const ArchivedFrame& frame) { impl_->submit(frame, true); }

bool ArchiveWriter::full(std::size_t room) {
  Impl& d = *impl_;
  std::unique_lock lock(d.m);
  if (d.has_room(room)) return false;
  const bool news = d.room_wanted == 0;
  d.room_wanted = std::max(d.room_wanted, room);
  lock.unlock();
  if (news) d.work_cv.notify_one();
  return true;
}

int ArchiveWriter::wakeup_fd() const { return impl_->wakeup.fd(); }

ArchiveState ArchiveWriter::state() const {
  std::lock_guard lock(impl_->m);
  impl_->wakeup.clear();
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

bool ArchiveWriter::close(std::chrono::milliseconds keep_trying) {
  Impl& d = *impl_;
  const std::lock_guard closing(d.close_m);
  {
    std::lock_guard lock(d.m);
    if (d.closed) return true;
  }
  d.stop(keep_trying);
  // A try under way at the limit waits for a lock at most the busy timeout, and writes for a
  // moment more.
  const auto slack = std::chrono::milliseconds(2 * d.opt.busy_timeout_ms) + std::chrono::seconds(10);
  if (!d.thread.join_within(keep_trying + slack)) return false;
  d.finish();
  return true;
}

const std::string& ArchiveWriter::path() const { return impl_->path; }

}  // namespace satcon
