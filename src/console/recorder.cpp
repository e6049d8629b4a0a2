// What the console keeps of the decoded telemetry and status frames.
#include "console/recorder.h"

#include <algorithm>
#include <chrono>

#include "telemetry/telemetry.h"
#include "tnc/port.h"

namespace satcon {

namespace {

// This run's points kept per channel for the chart; past it the oldest go, so memory stays
// bounded on a console that runs for weeks (the archive keeps everything).
constexpr std::size_t kRunPoints = 8192;
// The room a reader that holds its line back keeps in the archive's queue: what it may still
// take before it looks again, a run of the ring (no frame carries more values than bytes).
constexpr std::size_t kHoldRoom = RxRing::kSize;
// How long the chart waits for the archive to take in what was just heard.
constexpr auto kChartFlushWait = std::chrono::milliseconds(500);

bool valid(int satellite, int channel) {
  return satellite >= 0 && satellite < 4 && channel >= 0 && channel < kChannelCount;
}

}  // namespace

void Recorder::keep(Run& r, int64_t time_ms, float value) {
  if (r.ring.size() < kRunPoints) {
    if (r.ring.capacity() < kRunPoints) r.ring.reserve(kRunPoints);
    r.ring.push_back({time_ms, value});
  } else {
    r.ring[static_cast<std::size_t>(r.seen % kRunPoints)] = {time_ms, value};
  }
  ++r.seen;
}

Recorder::Recorder(ArchiveWriter* archive) {
  if (archive != nullptr) archive_ = std::make_unique<ArchiveSink>(*archive);
}

void Recorder::hold_input(bool on) {
  if (archive_) archive_->when_full(on ? ArchiveSink::WhenFull::hold : ArchiveSink::WhenFull::lose);
}

void Recorder::keep_all(int satellite, const TlmValue* values, int n, int64_t time_ms) {
  if (!valid(satellite, 0)) return;
  Run* runs = runs_[satellite];
  for (int i = 0; i < n; ++i) {
    const TlmValue& v = values[i];
    if (v.calibrated && v.channel >= 0 && v.channel < kChannelCount) keep(runs[v.channel], time_ms, v.value);
  }
}

void Recorder::frame(const Frame& frame, const DecodedFrame& d) {
  if (d.satellite == kNoSatellite) return;
  if (heard_ && d.kind == FrameKind::telemetry) keep_all(d.satellite, d.values, d.value_count, frame.time_ms());
  if (archive_) archive_->frame(frame, d);
}

bool Recorder::archive_full() { return archive_ && archive_->full(kHoldRoom); }

uint64_t Recorder::points_seen(int satellite, int channel) const {
  return valid(satellite, channel) ? runs_[satellite][channel].seen : 0;
}

void Recorder::points_since(int satellite, int channel, uint64_t from, std::vector<ChartPoint>& out) const {
  if (!valid(satellite, channel)) return;
  const Run& r = runs_[satellite][channel];
  for (uint64_t k = std::max(from, r.first()); k < r.seen; ++k) out.push_back(r.at(k));
}

void Recorder::series(int satellite, int channel, std::vector<ChartPoint>& out) {
  out.clear();
  if (!valid(satellite, channel)) return;
  if (archive_) {
    archive_->writer()->flush(kChartFlushWait);
    if (!reader_) {
      reader_ = std::make_unique<ArchiveReader>();
      if (!reader_->open(archive_->writer()->path())) reader_.reset();
    }
    std::vector<SeriesPoint> stored;
    if (reader_ && reader_->series(satellite_name(satellite), channel, INT64_MIN, INT64_MAX, stored)) {
      for (const SeriesPoint& p : stored)
        if (p.calibrated) out.push_back({p.time_ms, p.value});
    } else {
      reader_.reset();  // opened again next time: the file may not have been made yet
    }
  }
  // This run's points after what the archive gave (all of them without an archive).
  const int64_t after = out.empty() ? INT64_MIN : out.back().time_ms;
  const Run& r = runs_[satellite][channel];
  for (uint64_t k = r.first(); k < r.seen; ++k)
    if (r.at(k).time_ms > after) out.push_back(r.at(k));
}

bool Recorder::take_archive_news(int64_t now_ms, std::string& line) {
  return archive_ && archive_->take_news(now_ms, line);
}

}  // namespace satcon
