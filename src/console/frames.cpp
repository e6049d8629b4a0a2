// The console's receive pipelines and the sinks only the console has.
#include "console/frames.h"

#include "console/forwarding.h"
#include "console/recorder.h"
#include "console/screens.h"
#include "console/state.h"
#include "console/station.h"
#include "pacsat/collector.h"
#include "web/web.h"

namespace satcon {

namespace {

bool ends_program(const DecodedFrame& d) { return d.selected == SelectResult::missing_calibration; }

class TextCaptureStage final : public FrameSink {
 public:
  explicit TextCaptureStage(Captures& captures) : captures_(captures) {}
  FrameNeeds needs() const override { return {}; }
  void frame(const Frame& frame, const DecodedFrame& d) override {
    if (!ends_program(d)) captures_.append_text(frame.text().text, frame.text().len);
  }

 private:
  Captures& captures_;
};

// The recorder, told whether the frames are heard on the line (their values kept for the chart
// too) or replayed.
class ArchiveStage final : public FrameSink {
 public:
  ArchiveStage(Recorder& recorder, bool heard) : recorder_(recorder), heard_(heard) {}
  FrameNeeds needs() const override { return recorder_.needs(); }
  void frame(const Frame& frame, const DecodedFrame& d) override {
    if (ends_program(d)) return;
    recorder_.heard_on_line(heard_);
    recorder_.frame(frame, d);
  }

 private:
  Recorder& recorder_;
  bool heard_;
};

class ForwardingStage final : public FrameSink {
 public:
  explicit ForwardingStage(Forwarding& forwarding) : forwarding_(forwarding) {}
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& frame, const DecodedFrame&) override {
    forwarding_.offer(frame.raw(), frame.length(), frame.time_ms(), frame.time_recorded());
  }

 private:
  Forwarding& forwarding_;
};

// After the collector, so a request made now asks for what this frame did not bring.
class StationStage final : public FrameSink {
 public:
  StationStage(Station& station, const LineFrames& rx) : station_(station), rx_(rx) {}
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& frame, const DecodedFrame&) override {
    station_.heard(frame.raw(), frame.length(), rx_.run_time());
  }

 private:
  Station& station_;
  const LineFrames& rx_;
};

}  // namespace

void DecodedScreen::frame(const Frame& frame, const DecodedFrame& d) {
  if (ends_program(d)) return;
  switch (d.kind) {
    case FrameKind::telemetry:
      decode_tlm_frame(frame.formatted(), frame.length(), *d.table, c_.state.totals, c_.screen);
      break;
    case FrameKind::status:
      decode_status_frame(frame.formatted(), frame.length(), frame.info(), d.satellite, status_line_, c_.screen);
      break;
    case FrameKind::other:
      if (const int at = frame.uptime_at(); at >= 0) write_uptime(c_, frame.text(), at);
      break;
  }
}

struct ConsoleFrames::Sinks {
  Sinks(Console& c)
      : text_capture(c.state.captures), heard(c.recorder, true), replayed(c.recorder, false),
        forwarding(c.forwarding) {
    if (c.pacsat != nullptr) {
      pacsat = std::make_unique<PacsatSink>(*c.pacsat);
      pacsat->after_broadcast([&c] {
        flush_broadcasts(c);
        if (c.web != nullptr) c.web->publish_directory(*c.pacsat);
      });
    }
    if (c.station != nullptr) station = std::make_unique<StationStage>(*c.station, c.rx);
    if (c.web != nullptr) web = std::make_unique<WebSink>(*c.web);
  }
  TextCaptureStage text_capture;
  ArchiveStage heard;
  ArchiveStage replayed;
  ForwardingStage forwarding;
  std::unique_ptr<PacsatSink> pacsat;
  std::unique_ptr<StationStage> station;
  std::unique_ptr<WebSink> web;
};

ConsoleFrames::ConsoleFrames(Console& c)
    : c_(c),
      decoded_(c),
      sinks_(std::make_unique<Sinks>(c)),
      line_(c.calibration, c.state.satellite, c.state.channel_table),
      replay_(c.calibration, c.state.satellite, c.state.channel_table) {
  Sinks& s = *sinks_;
  // Every frame selects the satellite it names, whatever the screen shows of it.
  line_.also_need({false, true, false});
  line_.add(Stage::text_capture, s.text_capture);
  line_.add(Stage::archive, s.heard);
  if (c.forwarding.on()) line_.add(Stage::sids, s.forwarding);
  if (s.pacsat) line_.add(Stage::pacsat, *s.pacsat);
  if (s.station) line_.add(Stage::pacsat, *s.station);
  if (s.web) line_.add(Stage::web, *s.web);

  // Telemetry, uptime, status, and only telemetry and status frames select.
  replay_.set_order(KindOrder::replay, SelectWhen::decoded_kinds);
  replay_.add(Stage::screen, decoded_);
  // Without an archive a replayed frame's values go nowhere: not decoded, not even copied.
  if (c.recorder.archiving()) replay_.add(Stage::archive, s.replayed);
  if (s.pacsat) replay_.add(Stage::pacsat, *s.pacsat);
}

ConsoleFrames::~ConsoleFrames() = default;

void ConsoleFrames::show(FrameSink* screen) {
  if (screen == screen_) return;
  if (screen_ != nullptr) line_.remove(*screen_);
  screen_ = screen;
  if (screen_ != nullptr) line_.add(Stage::screen, *screen_);
}

int ConsoleFrames::take_line_frame() {
  ConsoleState& s = c_.state;
  // While the archive has no room, the frames of the bytes already taken are shown and no more
  // bytes are taken: they wait in the port (and the sender's in TCP) rather than being lost at
  // the archive's bound.
  const bool full = s.line_holds && c_.recorder.archive_full();
  s.archive_held = full && !c_.rx.has_pending();
  return c_.rx.next(&s.captures, !full);
}

void ConsoleFrames::line_frame(int len) {
  KissDeframer& d = c_.rx.deframer();
  const int64_t recorded_ms = d.frame_time_ms();
  const bool recorded = recorded_ms != kNoTime;
  end_if_missing(line_.frame(d.frame(), len, recorded ? recorded_ms : c_.clock.now_ms(), recorded));
}

ReplayEvent ConsoleFrames::replay_frame(CaptureReader& file) {
  const int len = file.next_frame(replay_bytes_);
  if (len < 0) return ReplayEvent::end_of_file;
  // A capture written with timestamps gives each frame the time it was received.
  const int64_t recorded_ms = file.frame_time_ms();
  const bool recorded = recorded_ms != kNoTime;
  const DecodedFrame& d = replay_.frame(replay_bytes_, len, recorded ? recorded_ms : c_.clock.now_ms(), recorded);
  end_if_missing(d);
  return d.kind == FrameKind::status ? ReplayEvent::status_frame : ReplayEvent::frame;
}

void ConsoleFrames::end_program() {
  throw ConsoleExit{{ExitReason::missing_calibration, 0, c_.calibration.failure()}};
}

}  // namespace satcon
