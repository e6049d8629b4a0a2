// satcon-decode's progress line on a terminal: the bytes read of the inputs, the rate, the
// frames and the satellites heard, redrawn in place.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clock/clock.h"
#include "decode/records.h"

namespace satcon {

class Progress {
 public:
  // `on`: drawn at all; `total`: the bytes of all inputs.
  Progress(std::FILE* err, Clock& clock, bool on, uint64_t total)
      : err_(err), clock_(clock), on_(on), total_(total), start_(on ? clock.steady_ms() : 0) {}

  bool on() const { return on_; }
  // Redraws the line when due (at most every 100 ms unless `force`); `done` is bytes read of
  // all inputs so far.
  void update(uint64_t done, const DecodeStats& stats, bool force = false);
  // Takes the line away, before any other message and at the end.
  void erase();

 private:
  std::FILE* err_;
  Clock& clock_;
  bool on_;
  uint64_t total_;
  int64_t start_;
  int64_t last_ = 0;
  bool shown_ = false;
};

}  // namespace satcon
