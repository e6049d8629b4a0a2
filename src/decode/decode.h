// satcon-decode: received frames as text, JSON Lines, CSV or a hex dump, without a terminal;
// their values into the archive, the satellites' frames to telemetry servers, and charts of
// the archive as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "ax25/frame_fields.h"
#include "ax25/frame_text.h"
#include "chart/chart.h"
#include "clock/clock.h"
#include "pacsat/collector.h"
#include "orbit/orbit.h"
#include "pipeline/pipeline.h"
#include "sids/sids.h"
#include "telemetry/calibration.h"
#include "telemetry/satellite.h"
#include "tnc/frame_buffer.h"

namespace satcon {

// none: no records at all, for a bulk import into the archive or forwarding alone.
enum class OutputFormat { text, json, csv, hex, none };

// "text", "json", "csv", "hex", "none"; false for anything else.
bool parse_output_format(std::string_view name, OutputFormat& out);

// Where the output buffer's bytes go.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all n bytes; false with errno set when the output is gone or failed.
  virtual bool write(const char* p, std::size_t n) = 0;
};

// A descriptor, written until every byte is taken (EINTR retried).
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* p, std::size_t n) override;

 private:
  int fd_;
};

// A string in memory (tests, benchmarks).
class StringSink final : public OutputSink {
 public:
  bool write(const char* p, std::size_t n) override;
  std::string data;
};

// Output gathered in one large buffer and handed to the sink when it fills or on flush, so a
// frame never costs a system call. After a failed write everything further is dropped.
class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 64u << 10;
  // No room() asks for more than this; a smaller capacity is raised to it.
  static constexpr std::size_t kMinCapacity = 4096;
  explicit OutputBuffer(OutputSink& sink, std::size_t capacity = kDefaultCapacity);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // A pointer with room for at least n bytes (n at most kMinCapacity), flushing first if needed.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) make_room(n);
    return pos_;
  }
  // Marks the bytes up to `end` (inside the room just given) as written.
  void commit(char* end) { pos_ = end; }
  // Appends n bytes, in pieces when n exceeds the capacity.
  void append(const char* p, std::size_t n);
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Hands everything buffered to the sink; false once a write has failed.
  bool flush();
  // True once a write has failed; error() is its errno (EPIPE for a closed pipe).
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void make_room(std::size_t n);

  OutputSink& sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  char* pos_;
  char* end_;
  int error_ = 0;
};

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
  // Writes the record of the `len`-byte frame in `buffer` (formatted in place, as the console
  // does), timed `time_ms` (ms since 1970 UTC; recorded with the frame or not) or by the clock
  // when that is negative.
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

// The command line of satcon-decode.
struct DecodeOptions {
  // chart: print a chart of the archive and read no input; passes: print predicted passes;
  // pacsat_list: print the PACSAT directory of the archive.
  enum class Action { run, chart, passes, pacsat_list, help, version, usage_error };
  Action action = Action::run;
  OutputFormat format = OutputFormat::text;
  std::string cal_dir = ".";
  bool quiet = false;
  std::vector<std::string> inputs;   // capture files; "-" is standard input; none means "-"
  std::string device;                // --device PATH
  std::string settings = "COM1:4800,N,8,1";  // --settings for --device
  std::string kiss_tcp;              // --kiss-tcp HOST[:PORT]
  std::string archive;               // --archive FILE
  std::string chart;                 // --chart CHANNEL, as typed
  std::string satellite;             // --satellite NAME of --chart, in upper case
  ChartWindow window = ChartWindow::last_pass;  // --window of --chart
  sids::Options forwarding;          // --sids URL..., --callsign, --lat, --lon, checked
  std::string pacsat_dir;            // --pacsat-dir DIR: collect the broadcasts there
  PacsatLimits pacsat_limits;        // --pacsat-max-files, --pacsat-max-mib
  std::size_t archive_queue = 0;     // --archive-queue N (0: the default)
  bool pacsat_list = false;          // --pacsat-list
  orbit::PredictionOptions prediction;  // --tle FILE, --lat, --lon, --alt, --min-elevation, --downlink
  std::optional<double> from;        // --from of --passes, seconds since 1970 UTC; none: now
  double hours = 24;                 // --hours of --passes
  std::string http;                  // --http ADDR:PORT of the web view, checked; "" for none
  std::string error;                 // for usage_error: what was wrong
};

// Reads the arguments (argv[0] is the program's name).
DecodeOptions parse_decode_arguments(int argc, const char* const* argv);
// The usage lines ("Usage: satcon-decode ...").
const char* decode_usage_text();
// What --help prints after the usage lines: the options.
const char* decode_help_text();

// "last-pass", "6h", "day", "week", "all"; false for anything else.
bool parse_chart_window(std::string_view name, ChartWindow& out);

// What a run needs of its surroundings, so tests can run it in-process.
struct DecodeEnv {
  Clock& clock;
  int out_fd = 1;           // records
  std::FILE* err = stderr;  // warnings, errors, progress
  bool err_is_terminal = false;
  int in_fd = 0;            // "-"
};

// Decodes each input in turn (files, "-" for in_fd) to out_fd through one buffer. An input that
// cannot be opened or read is named on err with the reason and the others are still decoded.
// With --archive and --sids the frames also go to the archive and the servers, whose state is
// reported on err, and a line of counts each at the end. Gives the exit status: 0, or 1 when an
// input failed, the archive or forwarding could not be started, or values did not reach the
// archive; on a closed output (EPIPE) the rest of the output is dropped and that is no failure.
int decode_inputs(const DecodeOptions& options, DecodeEnv& env);

// Decodes a live line (--device or --kiss-tcp) until SIGINT or SIGTERM, archiving and
// forwarding as decode_inputs does; the line is reopened or reconnected while it is gone.
// Gives the exit status.
int decode_live(const DecodeOptions& options, DecodeEnv& env);

// --chart: the chart of one channel of one satellite from the archive, as 24 lines on out_fd.
// Gives 0, or 1 with one line on err for an archive that cannot be read or a satellite or
// channel it does not hold.
int print_chart(const DecodeOptions& options, DecodeEnv& env);

// --pacsat-list: the PACSAT directory of the archive, one file a line (text) or a JSON object a
// line, newest first. Gives 0, or 1 with one line on err when the archive cannot be read.
int print_pacsat_list(const DecodeOptions& options, DecodeEnv& env);
// --passes: the passes of the four satellites from --tle over --from (default now) and
// --hours, in time order, as text, JSON Lines or CSV on out_fd; with --archive they are also
// kept there, replacing what was predicted before for that time. Bad element sets and old
// ones are named on err. Gives 0, or 1 with one line on err when the file cannot be read,
// holds none of the four satellites or the archive cannot take the passes.
// The satellites' orbits from --tle, chosen for the time `at` (seconds since 1970 UTC), their
// refused sets and warnings told on env.err; false (told) when the file cannot be read or holds
// none of the four.
bool load_orbits(const orbit::PredictionOptions& options, double at, DecodeEnv& env, orbit::SatelliteOrbits& out);
int print_passes(const DecodeOptions& options, DecodeEnv& env);

}  // namespace satcon
