// What the console keeps of the decoded telemetry and status frames: every one handed to the
// archive when one is given, and this run's values of each channel for the trend chart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "chart/chart.h"
#include "telemetry/telemetry.h"
#include "tnc/frame_buffer.h"

namespace satcon {

class Recorder {
 public:
  // `archive` may be null: the values are then kept for the chart only.
  explicit Recorder(ArchiveWriter* archive) : archive_(archive) {}

  // From now on every frame is queued past the archive's bound: the caller holds its input back
  // while archive_full() (a TCP line, a replay), so nothing it reads is lost.
  void hold_input(bool on) { held_ = on; }

  // A telemetry frame of `satellite`: `raw` as received, `formatted` after format_frame, its
  // time recorded in the capture or taken when it was received. Its values are kept for the
  // chart when it was `heard` on the line in this run (a replayed one goes to the archive only).
  void telemetry(int satellite, const uint8_t* raw, int len, const FrameBuffer& formatted, const ChannelTable& table,
                 int64_t time_ms, bool recorded, bool heard);
  // A status frame of `satellite` (`info`: its information field, as the status line reads it).
  void status(int satellite, const uint8_t* raw, int len, const FrameBuffer& formatted, int info, int64_t time_ms,
              bool recorded);

  // The points of one channel for its chart, oldest first: the archive's (when there is one,
  // written up to now) and then this run's that came after them.
  void series(int satellite, int channel, std::vector<ChartPoint>& out);
  // How many points this run has given the channel: a chart follows new frames by it.
  uint64_t points_seen(int satellite, int channel) const;
  // This run's points of the channel from the `from`-th one seen on.
  void points_since(int satellite, int channel, uint64_t from, std::vector<ChartPoint>& out) const;

  // The archive's state as a line to show, when there is news at `now_ms` (steady clock): it
  // failed (its reason and the values waiting or lost), the reason changed, values began to be
  // lost, it is written again; and while it keeps failing, the counts every half minute.
  bool take_archive_news(int64_t now_ms, std::string& line);
  // True while the archive cannot be written: an idle console still looks now and then, to tell
  // when it works again.
  bool archive_failing() const { return archive_ != nullptr && !archive_->state().ok; }
  // True while the archive's queue has no room for what a line may still bring: a reader that
  // can hold its line back stops taking it, and the archive's wakeup tells when to go on.
  bool archive_full();
  // Values refused at the queue's bound in this run.
  uint64_t values_lost() const { return values_lost_; }

 private:
  // The last points of a channel in a ring: the k-th point ever seen is at k % capacity.
  struct Run {
    std::vector<ChartPoint> ring;
    uint64_t seen = 0;  // points ever added
    uint64_t first() const { return seen - ring.size(); }  // the oldest one kept
    const ChartPoint& at(uint64_t k) const { return ring[static_cast<std::size_t>(k % ring.capacity())]; }
  };
  void keep(int satellite, int channel, int64_t time_ms, float value);
  void submit();

  ArchiveWriter* archive_;
  // Reused from frame to frame (the writer copies it), so that archiving allocates nothing.
  ArchivedFrame scratch_;
  ArchiveTableLabels<ChannelTable> table_labels_;
  std::unique_ptr<ArchiveReader> reader_;
  Run runs_[4][kChannelCount];
  // What was last told: fine, or failing for a reason, losing values or not, and when.
  bool told_ok_ = true;
  std::string told_reason_;
  bool told_losing_ = false;
  int64_t told_at_ = 0;
  uint64_t values_lost_ = 0;
  bool held_ = false;
};

}  // namespace satcon
