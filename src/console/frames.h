// The console's receive pipelines, put together once. A frame heard on the line goes through
// the current screen, the text capture, the archive recorder, the SiDS forwarder, the PACSAT
// collector with the station's requests after it, and the web view; a frame of a replayed
// capture through the replay's screen, the archive recorder and the collector alone (it is not
// sent again). A new sink is one class deriving from FrameSink and one add() in the
// constructor of ConsoleFrames. Private to the console library.
#pragma once

#include <memory>

#include "console/console.h"
#include "pipeline/pipeline.h"

namespace satcon {

// What the live view and the replay show of a frame through the decoders, by its kind in the
// order of the pipeline it is in (each screen tests the markers in its own): the telemetry
// grid, the status line or the uptime line.
class DecodedScreen final : public FrameSink {
 public:
  explicit DecodedScreen(Console& c) : c_(c) {}
  FrameNeeds needs() const override { return {false, true, false, true}; }
  void frame(const Frame& frame, const DecodedFrame& decoded) override;

 private:
  Console& c_;
  FrameText status_line_;  // the status decoder writes its line here, not over the frame's text
};

// What one replay pass met: the file's end, a frame, or a status frame (the replay pauses).
enum class ReplayEvent { end_of_file, frame, status_frame };

class ConsoleFrames {
 public:
  explicit ConsoleFrames(Console& c);
  ~ConsoleFrames();
  ConsoleFrames(const ConsoleFrames&) = delete;
  ConsoleFrames& operator=(const ConsoleFrames&) = delete;

  // The current screen's sink for the frames heard on the line; null while it shows none.
  void show(FrameSink* screen);
  // The live view's sink, for show().
  FrameSink& live_view() { return decoded_; }

  // Takes the next frame the line completed (the raw capture taking every byte while on): its
  // length, or -1 when the line holds no complete frame now.
  int take_line_frame();
  // The frame just taken, through the line's pipeline. One that names a satellite whose
  // calibration file is missing or unusable ends the program: the forwarder, the collector and
  // the web view have it, no screen, capture or archive.
  void line_frame(int len);
  // The next frame of `file` through the replay's pipeline, ended likewise; what it met.
  ReplayEvent replay_frame(CaptureReader& file);

 private:
  struct Sinks;
  void end_if_missing(const DecodedFrame& d) {
    if (d.selected == SelectResult::missing_calibration) end_program();
  }
  [[noreturn]] void end_program();

  Console& c_;
  DecodedScreen decoded_;  // the live view's and the replay's
  std::unique_ptr<Sinks> sinks_;
  Pipeline line_;
  Pipeline replay_;
  FrameSink* screen_ = nullptr;
  FrameBuffer replay_bytes_;  // the replayed frame as read
};

}  // namespace satcon
