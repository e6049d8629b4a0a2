// The raw and text captures of D: opening both, appending every byte taken from the line and
// every frame text shown, flushing, closing, and what happens when a write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "clock/clock.h"
#include "tnc/port.h"

namespace satcon {

// File-name buffers of the capture prompts, terminator included.
inline constexpr std::size_t kRawCaptureNameSize = 40;
inline constexpr std::size_t kTextCaptureNameSize = 54;
// No byte taken waits longer than this unflushed while bytes keep coming.
inline constexpr int64_t kCaptureFlushMs = 100;

class Captures final : public RawSink {
 public:
  Captures() = default;
  ~Captures() override { close(); }
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  // Opens the raw file ("ab") and then the text file ("a"), both appending; capture is on only
  // when both opened. False with errno set otherwise, and neither left open.
  bool open(const char* raw_name, const char* text_name);
  // Flushes and closes both files; capture off.
  void close();
  bool on() const { return capture_on; }

  // Bytes taken from the line, appended to the raw capture while on.
  void raw_bytes(const uint8_t* p, std::size_t n, const KissDeframer& deframer) override;
  // A frame text, appended to the text capture while on.
  void append_text(const char* text, std::size_t n);
  // Flushes both files now (the end of a burst, every way out).
  void flush();
  // Flushes when the last flush is kCaptureFlushMs old or more (during a continuous stream).
  void flush_if_due(int64_t now_steady_ms);

  // The errno of a write or flush that failed since the last call, else 0. A failure turns the
  // capture off at once (both files closed), so nothing more is thrown away unseen.
  int take_failure();

  // With timestamps, each frame given is preceded in the raw capture by a KISS timestamp
  // frame with the time its closing FEND was taken; the bytes of a frame still arriving are
  // held back until it ends, so the timestamp can go before them. Needs `clock`.
  bool timestamps = false;
  Clock* clock = nullptr;

  bool capture_on = false;
  std::FILE* raw_capture = nullptr;   // every byte taken from the line
  std::FILE* text_capture = nullptr;  // every frame text shown
  char raw_capture_name[kRawCaptureNameSize] = {};  // also the replay file's name
  char text_capture_name[kTextCaptureNameSize] = {};

 private:
  void failed(int err);
  void write_raw(const uint8_t* p, std::size_t n);
  // Writes the held bytes before stream position `at` and keeps the rest held.
  void release_before(uint64_t at);
  void release_all();

  // Bytes from stream position held_from_ on, not yet written (timestamps only). A frame that
  // can be given spans at most 601 bytes on the line, so a longer hold is no such frame.
  static constexpr std::size_t kHoldSize = 1024;
  uint8_t held_[kHoldSize];
  std::size_t held_len_ = 0;
  uint64_t held_from_ = 0;
  bool hold_overflow_ = false;

  int failure_ = 0;
  int64_t last_flush_ = 0;
  bool dirty_ = false;
};

}  // namespace satcon
