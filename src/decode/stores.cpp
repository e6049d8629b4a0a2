// satcon-decode's archive and forwarding: the writer and the forwarder of a run, what their
// state has to tell on standard error, and their counts at the end.
#include <string>

#include "decode/stores.h"

namespace satcon {

namespace {

// The archive's state is looked at no more often than this.
constexpr int64_t kLookMs = 200;
// At the end, how long the servers get for what waits (the rest stays queued for the next run),
// and how long a failing archive is tried before its values count as lost.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kArchiveKeepTrying = std::chrono::seconds(3);
// The collector's hole lists and directory are written at most this often while frames come.
constexpr int64_t kPacsatFlushMs = 1000;
// How often the end of a run that waits for a lock looks at the archive's news.
constexpr auto kFlushStep = std::chrono::milliseconds(200);

}  // namespace

void warn_times(uint64_t unreal_times, const DecodeStats& stats, const std::function<void(const std::string&)>& say) {
  if (unreal_times > 0)
    say("warning: " + std::to_string(unreal_times) +
        " timestamps of 2^63 ms or more, which is no real time: their frames have the time they were decoded");
  if (stats.uncalendared > 0)
    say("warning: " + std::to_string(stats.uncalendared) +
        " frames have a time past the year 9999: written as milliseconds since 1970, not forwarded to SiDS");
}

Stores::Stores(const DecodeOptions& options, Clock& clock, SayFn say, bool live)
    : options_(options), clock_(clock), say_(std::move(say)), live_(live) {}

Stores::~Stores() = default;

bool Stores::start(std::string& error) {
  if (!options_.archive.empty()) {
    ArchiveOptions archive_options;
    if (options_.archive_queue > 0) archive_options.max_waiting_values = options_.archive_queue;
    Started<ArchiveWriter> started = ArchiveWriter::open(options_.archive, archive_options);
    if (!started) {
      error = started.reason();
      return false;
    }
    archive_ = started.take();
  }
  if (!options_.pacsat_dir.empty()) {
    pacsat_ = std::make_unique<PacsatCollector>(options_.pacsat_dir, options_.pacsat_limits, options_.archive);
    std::string why;
    if (!pacsat_->open(why)) {
      error = "--pacsat-dir: " + why;
      return false;
    }
  }
  if (options_.forwarding.urls.empty()) return true;
  sids::Config config;
  config.urls = options_.forwarding.urls;
  config.station = options_.forwarding.station;
  config.version = SATCON_VERSION;
  // A batch decoder can wait for the queue; nothing is lost for being fast.
  config.wait_when_full = true;
  // The queue goes into the archive when there is one (its writer started first).
  if (archive_) {
    config.queue_path = options_.archive;
  } else if (!sids::default_queue_path(config.queue_path, error)) {
    return false;
  }
  Started<sids::Forwarder> started = sids::Forwarder::start(config);
  error = started.reason();
  forwarder_ = started.take();
  return forwarder_ != nullptr;
}

void Stores::attach(Decoder& decoder, std::function<bool()> stopping) {
  stopping_ = std::move(stopping);
  if (archive_) {
    archive_sink_ = std::make_unique<ArchiveSink>(*archive_);
    archive_sink_->when_full(ArchiveSink::WhenFull::wait, [this] {
      poll();
      return !(stopping_ && stopping_());
    });
    decoder.add(Stage::archive, *archive_sink_);
  }
  if (forwarder_) {
    sids_sink_ = std::make_unique<SidsSink>(*forwarder_);
    if (!live_) {
      sids_sink_->on_first_untimed([this] {
        say_("warning: frames without a recorded time are forwarded with the time they were decoded, which is not "
             "the time they were received");
      });
    }
    decoder.add(Stage::sids, *sids_sink_);
  }
  if (pacsat_) {
    pacsat_sink_ = std::make_unique<PacsatSink>(*pacsat_);
    decoder.add(Stage::pacsat, *pacsat_sink_);
  }
}

void Stores::poll() {
  if (!archive_ && !pacsat_) return;
  const int64_t now = clock_.steady_ms();
  if (pacsat_) pacsat_->flush(now, kPacsatFlushMs);
  if (!archive_) return;
  if (looked_ && now - looked_at_ < kLookMs) return;
  looked_ = true;
  looked_at_ = now;
  const ArchiveState st = archive_->state();
  std::string line;
  if (news_.take(st, now, line)) say_(line);
  // A change held back by the report's gap is looked at again too.
  failing_ = !st.ok || news_.held();
}

bool Stores::archive_failing() const { return failing_; }

int64_t Stores::pacsat_due() const { return pacsat_ ? pacsat_->next_flush_ms(kPacsatFlushMs) : -1; }

void Stores::quiet() {
  if (pacsat_ && pacsat_->next_flush_ms(0) >= 0) pacsat_->flush(clock_.steady_ms(), 0);
}

bool Stores::finish(bool hurry) {
  bool complete = true;
  if (pacsat_) {
    // A save waits little for the archive's lock; at the end it is tried a few times more.
    for (int i = 0; i < 20; ++i) {
      pacsat_->flush();
      if (pacsat_->archive_pending() == 0) break;
    }
    const PacsatCounts c = pacsat_->counts();
    std::string line = "pacsat: " + std::to_string(c.file_frames) + " file and " + std::to_string(c.dir_frames) +
                       " directory broadcasts placed, " + std::to_string(c.completed) + " files completed, " +
                       std::to_string(c.bad) + " bad, " + std::to_string(c.evicted) + " evicted, " +
                       std::to_string(c.refused) + " broadcasts refused";
    if (c.refused > 0) line += " (last: " + c.last_refusal + ")";
    say_(line);
    if (c.write_errors > 0) {
      say_("pacsat: " + std::to_string(c.write_errors) + " writes failed (last: " + c.last_error + ")");
      complete = false;
    }
    if (pacsat_->archive_pending() > 0) {
      say_("pacsat: " + std::to_string(pacsat_->archive_pending()) +
           " directory entries not saved to the archive (" + c.last_error + ")");
      complete = false;
    }
    pacsat_.reset();
  }
  if (forwarder_) {
    // The archive's writer goes on meanwhile.
    if (!hurry) forwarder_->drain(kDrainLimit);
    const sids::Status st = forwarder_->status();
    forwarder_->close(sids::kCloseTimeout);
    std::string line = "SiDS: " + std::to_string(st.sent) + " frames sent, " + std::to_string(st.waiting) +
                       " waiting, " + std::to_string(st.refused) + " refused";
    if (st.lost > 0) {
      line += ", " + std::to_string(st.lost) + " lost";
      complete = false;
    }
    say_(line);
    forwarder_.reset();
  }
  if (archive_) {
    // Another program's lock passes by itself: what an import decoded is written once it has,
    // however long that takes, unless a signal is ending the run (as it always ends a live one).
    while (!hurry && !live_ && !archive_->flush(kFlushStep)) {
      poll();
      const ArchiveState st = archive_->state();
      if (!st.ok && !st.locked) break;
    }
    archive_->close(kArchiveKeepTrying);
    const ArchiveState st = archive_->state();
    // What still waited when the writer gave up is lost too.
    const uint64_t lost = st.values_dropped + st.values_waiting;
    std::string line = "archive: " + std::to_string(st.frames_written) + " frames and " +
                       std::to_string(st.values_written) + " values written, " +
                       std::to_string(st.frames_duplicate) + " duplicate frames skipped, " +
                       std::to_string(lost) + " values lost";
    if (!st.ok) line += " (" + st.reason + ")";
    say_(line);
    if (lost > 0) complete = false;
    archive_.reset();
  }
  return complete;
}

}  // namespace satcon
