// The receive pipeline: the frame, the satellite, the decoders, then the sinks by stage.
#include "pipeline/pipeline.h"

namespace satcon {

namespace {

// The satellites' names in table order, for the frame's name search.
struct Names {
  const char* names[kNoSatellite];
  Names() {
    for (int i = 0; i < kNoSatellite; ++i) names[i] = satellite_name(i);
  }
};

const Names& names() {
  // Built on the first call and kept for the rest of the run, so the array handed to frame_ does
  // not die with the constructor's call.
  static const Names n;
  return n;
}

}  // namespace

Pipeline::Pipeline(CalibrationSource& calibration, SatelliteState& satellite, ChannelTable*& table)
    : calibration_(calibration), satellite_(satellite), table_(table), frame_(names().names, kNoSatellite) {}

void Pipeline::set_order(KindOrder order, SelectWhen when) {
  order_ = order;
  when_ = when;
  update_needs();
}

// An insertion from the end: sinks of a later stage move up one slot until the new one fits. With
// screen, archive and web in place, a text_capture sink shifts web and archive and lands in slot
// 1. The strict comparison leaves equal stages ahead of it, which keeps the order of adding.
void Pipeline::add(Stage stage, FrameSink& sink) {
  if (count_ >= kMaxSinks) return;
  int at = count_;
  while (at > 0 && slots_[at - 1].stage > stage) {
    slots_[at] = slots_[at - 1];
    --at;
  }
  slots_[at] = {stage, &sink};
  ++count_;
  update_needs();
}

// Closes the gap in place, so the remaining sinks keep their order; a sink that was never added
// changes nothing.
void Pipeline::remove(FrameSink& sink) {
  int to = 0;
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].sink != &sink) slots_[to++] = slots_[i];
  }
  count_ = to;
  update_needs();
}

void Pipeline::also_need(FrameNeeds needs) {
  caller_ |= needs;
  update_needs();
}

// Rebuilt from the caller's own needs rather than added to, so that a removed sink's needs go with
// it.
void Pipeline::update_needs() {
  needs_ = caller_;
  for (int i = 0; i < count_; ++i) needs_ |= slots_[i].sink->needs();
  read_kind_ = needs_.values || needs_.kind || (needs_.satellite && when_ == SelectWhen::decoded_kinds);
}

void Pipeline::select(DecodedFrame& d) {
  const int named = frame_.named();
  // The search has decided; the selection runs only when it would change something.
  if (named != kNoSatellite && named != satellite_.current_satellite) {
    d.selected = select_named_satellite(named, satellite_, table_, calibration_);
    if (d.selected == SelectResult::missing_calibration && missing_) missing_(satellite_.current_satellite);
  }
}

void Pipeline::decode_values(DecodedFrame& d) {
  if (d.kind == FrameKind::telemetry) {
    d.value_count = tlm_frame_values(frame_.formatted(), frame_.length(), *table_, values_, kMaxTlmPairs);
    d.values = values_;
  } else if (d.kind == FrameKind::status) {
    d.status_count = status_frame_fields(frame_.formatted(), frame_.length(), frame_.info(), d.satellite, status_,
                                         kMaxStatusFields);
    d.status = status_;
  }
}

const DecodedFrame& Pipeline::frame(FrameBuffer& bytes, int len, int64_t time_ms, bool recorded) {
  frame_.read(bytes, len, time_ms, recorded, needs_.raw);
  DecodedFrame& d = decoded_;
  // The result object is reused, so the last frame's kind and counts are cleared here; values and
  // status keep their old pointers, and a count of 0 marks them as not to be read.
  d.kind = FrameKind::other;
  d.selected = SelectResult::unchanged;
  d.value_count = 0;
  d.status_count = 0;
  if (read_kind_) d.kind = frame_.kind(order_);
  if (needs_.satellite && (when_ == SelectWhen::every_frame || d.kind != FrameKind::other)) select(d);
  // Taken after select(), so a frame that names another satellite carries that satellite; one that
  // names none keeps the current one.
  d.satellite = satellite_.current_satellite;
  d.table = table_;
  if (needs_.values && d.kind != FrameKind::other) decode_values(d);
  for (int i = 0; i < count_; ++i) slots_[i].sink->frame(frame_, d);
  return d;
}

}  // namespace satcon
