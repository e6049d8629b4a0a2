// The transmit path: AX.25 frames the console sends, written to the port's line as KISS data
// frames (command 00h, port 0, FEND and FESC escaped) from the event loop, as the line takes
// them, so the receive path never waits on a transmission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "tnc/port.h"

namespace satcon {

class Transmitter {
 public:
  // Frames waiting beyond this are refused (the caller asks again later).
  static constexpr std::size_t kMaxQueued = 8;
  // A write that failed, or a line that is down, is tried again after this long.
  static constexpr int64_t kRetryMs = 1000;
  // A line without room is tried again after this long.
  static constexpr int64_t kFullRetryMs = 20;

  Transmitter(PortReader& port, Clock& clock) : port_(port), clock_(clock) {}
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // Appends one line to FILE for each frame written and each failure; false with one line in
  // `error` when it cannot be opened.
  bool open_log(const std::string& path, std::string& error);

  // Queues one AX.25 frame (without checksum, as a KISS TNC takes it); false when the queue is
  // full or the frame is empty or longer than a FrameBuffer holds.
  bool send(const uint8_t* frame, int len);
  // Writes what the line takes now; a frame cut off by a drop of the line is sent again whole
  // on the next line. Runs from the event loop when due() has come.
  void pump();
  // The steady time (ms) pump() is next wanted, or -1 while nothing waits.
  int64_t due() const;

  // Takes back the frames not yet begun, logging each with `why`: the caller sends them again
  // itself, when they still matter. Gives how many.
  std::size_t withdraw(const char* why);
  // The next frame written whole since the last call (the monitor shows them); false when none.
  bool take_written(std::vector<uint8_t>& frame);
  std::size_t queued() const { return queue_.size(); }
  uint64_t sent() const { return sent_; }
  uint64_t failures() const { return failures_; }
  // Why the frame at the head waits ("" while the line takes frames): shown on the screen.
  const std::string& failure() const { return failure_; }

 private:
  struct Pending {
    std::vector<uint8_t> frame;  // the AX.25 bytes
    std::vector<uint8_t> kiss;   // their KISS form
    std::size_t written = 0;     // of kiss, on line `line`
    uint64_t line = 0;
  };
  void log(const char* what, const std::vector<uint8_t>& frame);

  PortReader& port_;
  Clock& clock_;
  std::deque<Pending> queue_;
  std::deque<std::vector<uint8_t>> written_;
  int64_t next_try_ = 0;
  uint64_t sent_ = 0, failures_ = 0;
  std::string failure_;
  std::FILE* log_ = nullptr;
};

}  // namespace satcon
