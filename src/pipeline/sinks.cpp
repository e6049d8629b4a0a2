// The sinks every program shares: the archive recorder with its one report of the archive's
// state, the SiDS forwarder, the PACSAT collector and the web view.
#include <string>

#include "pacsat/collector.h"
#include "pipeline/pipeline.h"
#include "sids/sids.h"
#include "web/web.h"

namespace satcon {

bool ArchiveNews::take(const ArchiveState& st, int64_t now_ms, std::string& line) {
  const bool losing = st.values_dropped > 0;
  const bool changed = st.ok != told_ok_ || st.reason != told_reason_ || losing != told_losing_;
  const int64_t since = now_ms - told_at_;
  held_ = false;
  // With nothing changed, a working archive stays silent and a failing one speaks again only once
  // kArchiveNewsRepeatMs has passed.
  if (!changed && (st.ok || since < kArchiveNewsRepeatMs)) return false;
  // An archive that keeps failing and working again says so at most once a gap.
  if (told_ && (!st.ok || !told_ok_) && since < kArchiveNewsGapMs) {
    // Failure told at 1000 ms, working again at 3000: only 2000 ms have passed, so the news is
    // held and told from 6000 on. If the same failure is back before then, the state matches what
    // was last told and nothing is said.
    held_ = changed;
    return false;
  }
  if (st.ok && !told_ok_) {
    line = "archive: written again";
    if (losing) line += ", " + std::to_string(st.values_dropped) + " values lost";
  } else {
    line = archive_status_text(st);
  }
  // The told state moves on only here, past the early returns, so a held change still counts as a
  // change at the next call.
  told_ok_ = st.ok;
  told_reason_ = st.reason;
  told_losing_ = losing;
  told_ = true;
  told_at_ = now_ms;
  return !line.empty();
}

void ArchiveSink::when_full(WhenFull mode, std::function<bool()> meanwhile) {
  when_full_ = mode;
  meanwhile_ = std::move(meanwhile);
}

void ArchiveSink::frame(const Frame& frame, const DecodedFrame& d) {
  // Until a satellite has been selected there is no name to file the frame under, so it is not
  // archived.
  if (d.satellite == kNoSatellite) return;
  if (d.kind == FrameKind::telemetry) {
    telemetry(d.satellite, frame.raw(), frame.length(), *d.table, d.values, d.value_count, frame.time_ms(),
              frame.time_recorded());
  } else if (d.kind == FrameKind::status) {
    status(d.satellite, frame.raw(), frame.length(), d.status, d.status_count, frame.time_ms(),
           frame.time_recorded());
  }
}

void ArchiveSink::telemetry(int satellite, const uint8_t* raw, int len, const ChannelTable& table,
                            const TlmValue* values, int n, int64_t time_ms, bool recorded) {
  start_archived_frame(scratch_, ArchivedKind::telemetry, satellite_name(satellite), raw, len, time_ms, recorded);
  add_tlm_values(scratch_, table_labels_, table, values, n);
  submit();
}

void ArchiveSink::status(int satellite, const uint8_t* raw, int len, const StatusField* fields, int n,
                         int64_t time_ms, bool recorded) {
  start_archived_frame(scratch_, ArchivedKind::status, satellite_name(satellite), raw, len, time_ms, recorded);
  add_status_fields(scratch_, fields, n);
  submit();
}

// Hands on scratch_ as telemetry() or status() has just filled it. Without a writer it goes to
// take_, and the queue modes play no part.
void ArchiveSink::submit() {
  if (writer_ == nullptr) {
    if (take_) take_(scratch_);
    return;
  }
  switch (when_full_) {
    case WhenFull::lose:
      // Counts values, not frames: losing one frame of 40 values adds 40.
      if (!writer_->submit(scratch_)) values_lost_ += scratch_.values.size();
      break;
    case WhenFull::hold: writer_->submit_held(scratch_); break;
    case WhenFull::wait: writer_->submit_or_wait(scratch_, meanwhile_); break;
  }
}

bool ArchiveSink::take_news(int64_t now_ms, std::string& line) {
  // Without a writer the test stops at the null pointer, and there is never any news.
  return writer_ != nullptr && news_.take(writer_->state(), now_ms, line);
}

void SidsSink::frame(const Frame& frame, const DecodedFrame&) {
  if (frame.length() <= 0) return;
  const sids::Offer r = forwarder_.offer(frame.raw(), static_cast<std::size_t>(frame.length()), frame.time_ms(),
                                         frame.time_recorded());
  if (r == sids::Offer::unsendable) ++unsendable_;
  if (r == sids::Offer::queued && !frame.time_recorded() && !told_untimed_) {
    // Set before the callback runs, so that even a callback that throws is not called a second
    // time.
    told_untimed_ = true;
    if (untimed_) untimed_();
  }
}

void PacsatSink::frame(const Frame& frame, const DecodedFrame&) {
  if (frame.length() <= 0) return;
  // The offer stands first in the condition, so the collector gets the frame whether or not a
  // callback is set.
  if (collector_.offer_frame(frame.raw(), frame.length(), frame.time_ms()) != PacsatOffer::not_broadcast && after_)
    after_();
}

void WebSink::frame(const Frame& frame, const DecodedFrame&) { server_.offer(frame.raw(), frame.length(), frame.time_ms()); }

}  // namespace satcon
