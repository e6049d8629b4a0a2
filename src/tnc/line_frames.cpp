// Frames from a port's ring, with the frame deadline kept against a clock.
#include "tnc/port.h"

namespace satcon {

void LineFrames::lose_frame() {
  deframer_.abandon();
  deadline_ = -1;
}

int LineFrames::next(RawSink* raw, bool take) {
  for (;;) {
    if (pos_ == end_) {
      if (!take) return -1;
      // A frame cut off where the line broke (a TCP peer or a device gone and back) is lost;
      // otherwise the next frame's opening FEND would close it. take() stops at the break.
      if (port_.take_line_break()) lose_frame();
      end_ = port_.has_data() ? port_.take(run_, sizeof run_) : 0;
      pos_ = 0;
      if (end_ == 0) {
        if (port_.take_line_break()) {
          lose_frame();
          continue;
        }
        return -1;
      }
      run_time_ = clock_.steady_ms();
    }
    const std::size_t used = deframer_.feed(run_ + pos_, end_ - pos_);
    if (raw != nullptr) raw->raw_bytes(run_ + pos_, used, deframer_);
    pos_ += used;
    if (const int len = deframer_.frame_len(); len >= 0) {
      deadline_ = -1;
      return len;
    }
    if (!deframer_.in_frame()) {
      deadline_ = -1;
    } else if (deadline_ < 0) {
      deadline_ = run_time_ + port_.frame_deadline_ms();
    }
  }
}

void LineFrames::expire() {
  if (deadline_ < 0 || has_pending() || port_.has_data()) return;
  if (clock_.steady_ms() >= deadline_) lose_frame();
}

}  // namespace satcon
