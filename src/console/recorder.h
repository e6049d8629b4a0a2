// What the console keeps of the decoded telemetry and status frames: every one handed to the
// archive when one is given (through the pipeline's archive recorder, as satcon-decode's), and
// this run's values of each channel for the trend chart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "chart/chart.h"
#include "kiss/kiss.h"
#include "pipeline/pipeline.h"
#include "telemetry/telemetry.h"

namespace satcon {

// The console's sink at the pipeline's archive stage.
class Recorder final : public FrameSink {
 public:
  // `archive` may be null: the values are then kept for the chart only.
  explicit Recorder(ArchiveWriter* archive);

  // From now on every frame is queued past the archive's bound: the caller holds its input back
  // while archive_full() (a TCP line, a replay), so nothing it reads is lost.
  void hold_input(bool on);
  // Whether the frames now coming were heard on the line in this run (their values are kept
  // for the chart) or are replayed (to the archive only).
  void heard_on_line(bool on) { heard_ = on; }

  FrameNeeds needs() const override { return {true, true, true}; }
  // A telemetry or status frame of a satellite, as the pipeline decoded it.
  void frame(const Frame& frame, const DecodedFrame& decoded) override;

  // The points of one channel for its chart, oldest first: the archive's (when there is one,
  // written up to now) and then this run's that came after them.
  void series(int satellite, int channel, std::vector<ChartPoint>& out);
  // How many points this run has given the channel: a chart follows new frames by it.
  uint64_t points_seen(int satellite, int channel) const;
  // This run's points of the channel from the `from`-th one seen on.
  void points_since(int satellite, int channel, uint64_t from, std::vector<ChartPoint>& out) const;

  // The archive's state as a line to show, when there is news at `now_ms` (steady clock), as
  // ArchiveNews tells it in both programs.
  bool take_archive_news(int64_t now_ms, std::string& line);
  // True while the archive cannot be written, or news of it waits for the end of the report's
  // gap: an idle console still looks now and then, to tell when it works again.
  // An archive is written (else the values are kept for the chart only).
  bool archiving() const { return archive_ != nullptr; }
  bool archive_failing() const { return archive_ != nullptr && archive_->failing_or_held(); }
  // True while the archive's queue has no room for what a line may still bring: a reader that
  // can hold its line back stops taking it, and the archive's wakeup tells when to go on.
  bool archive_full();
  // Values refused at the queue's bound in this run.
  uint64_t values_lost() const { return archive_ != nullptr ? archive_->values_lost() : 0; }

 private:
  // The last points of a channel in a ring: the k-th point ever seen is at k % capacity.
  struct Run {
    std::vector<ChartPoint> ring;
    uint64_t seen = 0;  // points ever added
    uint64_t first() const { return seen - ring.size(); }  // the oldest one kept
    const ChartPoint& at(uint64_t k) const { return ring[static_cast<std::size_t>(k % ring.capacity())]; }
  };
  static void keep(Run& r, int64_t time_ms, float value);
  void keep_all(int satellite, const TlmValue* values, int n, int64_t time_ms);

  std::unique_ptr<ArchiveSink> archive_;  // null without an archive
  bool heard_ = true;
  std::unique_ptr<ArchiveReader> reader_;
  Run runs_[4][kChannelCount];
};

}  // namespace satcon
