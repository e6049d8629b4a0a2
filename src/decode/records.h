// satcon-decode's records: each frame through the receive pipeline, written as text, JSON Lines,
// CSV or a hex dump at the screen's stage, with the run's other sinks after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "clock/clock.h"
#include "decode/decode.h"
#include "decode/output.h"
#include "kiss/kiss.h"
#include "pipeline/pipeline.h"
#include "telemetry/telemetry.h"

namespace satcon {

// What the decoder has seen so far (for the progress line).
struct DecodeStats {
  uint64_t frames = 0;
  unsigned satellites_heard = 0;  // bit i: satellite i was named by a frame
  uint64_t uncalendared = 0;      // frames whose time has no calendar text (past year 9999)
};

// Turns frames into output records. Telemetry and status are decoded with the calibration of
// the satellite the frame names, found as the console finds it; a satellite whose calibration
// file is missing or unusable gets one warning and raw values only.
class Decoder {
 public:
  // `warn` gets each warning line (no line end). `clock` times frames that carry no time.
  using WarnFn = std::function<void(const std::string& line)>;
  // Takes each telemetry and status frame of a satellite with its values (may wait).
  using ArchiveFn = std::function<void(const ArchivedFrame& frame)>;
  Decoder(OutputFormat format, CalibrationSource& calibration, Clock& clock, OutputBuffer& out, WarnFn warn);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // What comes before the first record (the CSV header row); call once.
  void begin();
  // Takes the `len`-byte frame in `buffer` through the pipeline: its record, then the other
  // sinks. Timed `time_ms` (ms since 1970 UTC; recorded with the frame or not) or by the clock
  // when that is negative. The buffer is formatted in place when no sink reads the bytes as
  // received (text output alone).
  void frame(FrameBuffer& buffer, int len, int64_t time_ms, bool time_recorded = false);
  // From now on every telemetry and status frame of a satellite also goes to `fn`, decoded as
  // the console archives it, whatever the output format.
  void archive_to(ArchiveFn fn);
  // Another sink of the run's pipeline (the archive, the servers, the collector, the web view),
  // after the records at their stage.
  void add(Stage stage, FrameSink& sink);
  // Counting of the satellites heard for the progress line, which text and hex output do not
  // otherwise need.
  void track_satellites(bool on) { track_ = on; }
  const DecodeStats& stats() const { return stats_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  DecodeStats stats_;
  bool track_ = false;
};

}  // namespace satcon
