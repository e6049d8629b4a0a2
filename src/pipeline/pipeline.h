// One road for every received frame, in the console and in satcon-decode:
//
//   1. the frame is read once (ax25/frame.h): its bytes as received, its text, the decoders' copy;
//   2. the satellite it names is selected, with its calibration;
//   3. its telemetry values or status fields are decoded;
//   4. the sinks take it, in this fixed order of stages:
//        screen        the console's current screen (monitor, live view, chart or replay), or
//                      satcon-decode's records (text, JSON, CSV, hex), which take its place;
//        text_capture  the console's D capture of the frame texts;
//        archive       the archive recorder (telemetry and status values into SQLite);
//        sids          the SiDS forwarder;
//        pacsat        the PACSAT collector, and after it whatever asks for what it lacks
//                      (the console's requests);
//        web           the web view.
//      The screen comes first so that what it shows never waits for the archive's room; the
//      servers, the collector and the web view read only the bytes as received, so where they
//      stand changes none of their outputs.
//
// Each step is taken only when a sink needs it (FrameSink::needs): a run that writes frame
// texts alone formats the frame in place and searches nothing.
//
// A screen plugs in as one FrameSink at Stage::screen that says only what it shows, from the
// Frame and the DecodedFrame it is given (both read-only: a status line is built in a text of
// its own).
// The console switches screens with remove() and add(), and a screen that tests the markers in
// an order of its own sets it with set_order() (the replay: telemetry, uptime, status, and only
// those kinds select a satellite). The order of the sinks within a stage is the order they were
// added. A new sink is one class deriving from FrameSink and one add() where the program puts
// its pipeline together (the console's ConsoleFrames in console/frames.cpp; satcon-decode's
// Decoder in decode/records.cpp, with the sinks of decode/stores.cpp and the web view of
// decode/live.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive/archive.h"
#include "ax25/frame.h"
#include "kiss/kiss.h"
#include "telemetry/telemetry.h"

namespace satcon {

class PacsatCollector;
namespace sids {
class Forwarder;
}
namespace web {
class Server;
}

// What a sink reads beyond the frame's text.
struct FrameNeeds {
  bool raw = false;        // the bytes as received
  bool satellite = false;  // the satellite selected, with its calibration
  bool values = false;     // the telemetry values or status fields (implies the kind)
  bool kind = false;       // the kind alone (a screen that decodes what it shows itself)
  FrameNeeds& operator|=(const FrameNeeds& o) {
    raw = raw || o.raw;
    satellite = satellite || o.satellite;
    values = values || o.values;
    kind = kind || o.kind;
    return *this;
  }
};

// What the pipeline made of a frame, for the sinks.
struct DecodedFrame {
  // The frame's kind in the pipeline's order; other when no sink needs values or the kind.
  FrameKind kind = FrameKind::other;
  // The current satellite after this frame (kNoSatellite: none yet) and its calibration.
  int satellite = kNoSatellite;
  ChannelTable* table = nullptr;
  // What this frame's selection did: changed (a table loaded) or missing_calibration.
  SelectResult selected = SelectResult::unchanged;
  // A telemetry frame's pairs, or a status frame's fields (when a sink needs values).
  const TlmValue* values = nullptr;
  int value_count = 0;
  const StatusField* status = nullptr;
  int status_count = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Asked when the sink is added.
  virtual FrameNeeds needs() const = 0;
  // One frame; the frame's buffers are valid only during the call.
  virtual void frame(const Frame& frame, const DecodedFrame& decoded) = 0;
};

enum class Stage : uint8_t { screen, text_capture, archive, sids, pacsat, web };

// When a frame selects the satellite it names: every frame (the monitor, the live view,
// satcon-decode), or only telemetry and status frames (the replay).
enum class SelectWhen { every_frame, decoded_kinds };

class Pipeline {
 public:
  static constexpr int kMaxSinks = 12;
  // The current satellite and its table live with the caller (the console shows them).
  Pipeline(CalibrationSource& calibration, SatelliteState& satellite, ChannelTable*& table);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void set_order(KindOrder order, SelectWhen when);
  // Adds a sink to its stage, after those already there (at most kMaxSinks in all).
  void add(Stage stage, FrameSink& sink);
  void remove(FrameSink& sink);
  // What the caller itself reads of each frame after frame() (satcon-decode's progress: names).
  void also_need(FrameNeeds needs);
  // Called when a selected satellite's calibration file is missing or unusable (the source's
  // failure() says why); it may throw, and the frame then reaches no sink.
  void on_missing_calibration(std::function<void(int satellite)> fn) { missing_ = std::move(fn); }

  // One frame through every step: `bytes` holds it as the deframer or reader gave it, timed
  // `time_ms` (ms since 1970 UTC), `recorded` with the frame or taken when it came.
  const DecodedFrame& frame(FrameBuffer& bytes, int len, int64_t time_ms, bool recorded);
  // The frame frame() read last.
  const Frame& last_frame() const { return frame_; }
  const FrameNeeds& needs() const { return needs_; }

 private:
  void update_needs();
  // The steps only some readers need, out of line so the common frame stays short.
  void select(DecodedFrame& d);
  void decode_values(DecodedFrame& d);

  struct Slot {
    Stage stage;
    FrameSink* sink;
  };
  CalibrationSource& calibration_;
  SatelliteState& satellite_;
  ChannelTable*& table_;
  KindOrder order_ = KindOrder::live;
  SelectWhen when_ = SelectWhen::every_frame;
  Slot slots_[kMaxSinks] = {};
  int count_ = 0;
  FrameNeeds caller_;
  FrameNeeds needs_;
  bool read_kind_ = false;  // some sink reads the kind, or the selection waits for it
  std::function<void(int)> missing_;
  Frame frame_;
  DecodedFrame decoded_;
  TlmValue values_[kMaxTlmPairs];
  StatusField status_[kMaxStatusFields];
};

// The one report of the archive's state, in both programs: a line when it starts or stops
// failing, its reason changes or it starts losing values, never for a count alone; while it
// keeps failing, its counts again every kArchiveNewsRepeatMs; and an archive that keeps failing
// and working again says so at most once every kArchiveNewsGapMs.
inline constexpr int64_t kArchiveNewsGapMs = 5000;
inline constexpr int64_t kArchiveNewsRepeatMs = 30000;
class ArchiveNews {
 public:
  // The line to tell at steady time `now_ms`, if any.
  bool take(const ArchiveState& state, int64_t now_ms, std::string& line);
  // True while a change waits for the end of the gap: the caller looks again meanwhile, even
  // with the archive working (its "written again" would otherwise wait for the next frame).
  bool held() const { return held_; }

 private:
  bool held_ = false;
  bool told_ok_ = true;
  std::string told_reason_;
  bool told_losing_ = false;
  bool told_ = false;
  int64_t told_at_ = 0;
};

// The archive recorder: every telemetry and status frame of a satellite, its bytes as received
// and the values of the satellite's table that decoded it, into the archive's queue.
class ArchiveSink final : public FrameSink {
 public:
  explicit ArchiveSink(ArchiveWriter& writer) : writer_(&writer) {}
  // The same frames handed to `take` instead (tests, counts).
  explicit ArchiveSink(std::function<void(const ArchivedFrame&)> take) : take_(std::move(take)) {}

  // What a frame does when the queue has no room: it is lost (and counted); it is queued past
  // the bound (for a reader that holds its input back while full()); or it waits for room,
  // calling `meanwhile` until that gives false, and is then queued all the same.
  enum class WhenFull { lose, hold, wait };
  void when_full(WhenFull mode, std::function<bool()> meanwhile = {});

  FrameNeeds needs() const override { return {true, true, true}; }
  void frame(const Frame& frame, const DecodedFrame& decoded) override;
  // The same for a frame decoded outside a pipeline.
  void telemetry(int satellite, const uint8_t* raw, int len, const ChannelTable& table, const TlmValue* values,
                 int n, int64_t time_ms, bool recorded);
  void status(int satellite, const uint8_t* raw, int len, const StatusField* fields, int n, int64_t time_ms,
              bool recorded);

  // True while the queue has no room for `room` more values.
  bool full(std::size_t room) { return writer_ != nullptr && writer_->full(room); }
  // Values lost at the queue's bound.
  uint64_t values_lost() const { return values_lost_; }
  // The archive's news at `now_ms` (steady), as ArchiveNews tells it.
  bool take_news(int64_t now_ms, std::string& line);
  // True while the archive cannot be written or news of it waits to be told.
  bool failing_or_held() const { return writer_ != nullptr && (news_.held() || !writer_->state().ok); }
  ArchiveWriter* writer() const { return writer_; }

 private:
  void submit();

  ArchiveWriter* writer_ = nullptr;
  std::function<void(const ArchivedFrame&)> take_;
  WhenFull when_full_ = WhenFull::lose;
  std::function<bool()> meanwhile_;
  // Reused from frame to frame (the writer copies it), so that archiving allocates nothing.
  ArchivedFrame scratch_;
  ArchiveTableLabels<ChannelTable> table_labels_;
  uint64_t values_lost_ = 0;
  ArchiveNews news_;
};

// The SiDS forwarder: every frame as received; the forwarder passes over other stations'.
class SidsSink final : public FrameSink {
 public:
  explicit SidsSink(sids::Forwarder& forwarder) : forwarder_(forwarder) {}
  // Called once, when the first frame without a recorded time is queued.
  void on_first_untimed(std::function<void()> fn) { untimed_ = std::move(fn); }
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& frame, const DecodedFrame& decoded) override;
  // Frames the servers cannot be sent: their time has no date SiDS takes.
  uint64_t unsendable() const { return unsendable_; }

 private:
  sids::Forwarder& forwarder_;
  std::function<void()> untimed_;
  bool told_untimed_ = false;
  uint64_t unsendable_ = 0;
};

// The PACSAT collector: every broadcast (UI, PID BBh or BDh) of a satellite placed in its files.
class PacsatSink final : public FrameSink {
 public:
  explicit PacsatSink(PacsatCollector& collector) : collector_(collector) {}
  // Called after each frame the collector took as a broadcast (the console writes its hole
  // lists now and then and publishes the directory).
  void after_broadcast(std::function<void()> fn) { after_ = std::move(fn); }
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& frame, const DecodedFrame& decoded) override;

 private:
  PacsatCollector& collector_;
  std::function<void()> after_;
};

// The web view: every frame as received, with its time.
class WebSink final : public FrameSink {
 public:
  explicit WebSink(web::Server& server) : server_(server) {}
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& frame, const DecodedFrame& decoded) override;

 private:
  web::Server& server_;
};

}  // namespace satcon
