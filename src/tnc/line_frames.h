// Frames from a port's ring: runs of bytes taken, handed to the raw capture and the deframer,
// with the frame deadline kept against a clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clock/clock.h"
#include "tnc/kiss.h"
#include "tnc/port.h"
#include "tnc/rx_ring.h"

namespace satcon {

// Where the bytes taken from a line go besides the deframer: the raw capture.
class RawSink {
 public:
  virtual ~RawSink() = default;
  // `n` bytes taken from the line, in order, just after `deframer` has taken them; when they
  // completed a frame, deframer.frame_len() says so.
  virtual void raw_bytes(const uint8_t* p, std::size_t n, const KissDeframer& deframer) = 0;
};

class LineFrames {
 public:
  LineFrames(PortReader& port, Clock& clock) : port_(port), clock_(clock) {}
  LineFrames(const LineFrames&) = delete;
  LineFrames& operator=(const LineFrames&) = delete;

  // The next complete frame from what the port holds: its length, with the frame in
  // deframer().frame(); or -1 once every byte waiting has been taken and no frame completed.
  // Every byte taken goes to `raw` (when not null) as it is deframed. With `take` false only
  // the bytes already taken are deframed (a caller holding the line back), and -1 comes once
  // they are used up.
  int next(RawSink* raw = nullptr, bool take = true);
  KissDeframer& deframer() { return deframer_; }
  // True while bytes taken from the ring are not deframed yet (a frame completed before them).
  bool has_pending() const { return pos_ < end_; }
  // The steady-clock time (ms) at which the frame in progress is given up, or -1 for none.
  int64_t deadline() const { return deadline_; }
  // Gives the frame in progress up when its deadline has passed and the line has nothing more
  // waiting: a console that was away (a prompt, the shell) loses no frame whose bytes came.
  void expire();
  // The steady-clock time read for the latest run (one clock read per run, not per byte).
  int64_t run_time() const { return run_time_; }

 private:
  void lose_frame();

  PortReader& port_;
  Clock& clock_;
  KissDeframer deframer_;
  uint8_t run_[RxRing::kSize];
  std::size_t pos_ = 0, end_ = 0;
  int64_t deadline_ = -1;
  int64_t run_time_ = 0;
};

}  // namespace satcon
