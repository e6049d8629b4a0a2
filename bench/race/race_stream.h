// The race's stream of KISS frames and the counting of the frames a client's output holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace satcon::race {

// Which satellites the stream's frames come from.
enum class Shape {
  alternating,    // DOVE telemetry, WEBER uptime beacon, DOVE telemetry, ...
  one_satellite,  // DOVE telemetry and DOVE uptime beacons: no satellite change between frames
  half_broadcast, // DOVE telemetry and WEBER's PACSAT broadcasts (file pieces, directory entries)
};

// Short name of a shape ("alternating", "one-satellite", "half-broadcast").
const char* shape_name(Shape s);

// Telemetry frames carry this many of a simulated DOVE frame's channel/raw pairs, so that
// every frame of the stream is 81-106 bytes (84-109 on the line, before escapes).
inline constexpr int kTelemetryPairs = 43;

// One frame of the stream, as the clients show it.
struct FrameExpect {
  uint8_t header = 0;  // index into Stream::headers
  std::string info;    // telemetry: the text before the 0 after its header; beacons: the text without its CR
  // Broadcasts: kissutil's form of `info`, its control bytes escaped as <0xNN>.
  std::optional<std::string> tnc2_info;
};

// How a client writes a frame's header line.
struct Header {
  std::string monitor;  // the console's text: "DOVE-1>TLM-0 " (SSID as a hex digit), the time line follows
  std::string tnc2;     // Dire Wolf's kissutil: "[0] DOVE-1>TLM:", the information follows
};

struct Stream {
  Shape shape = Shape::alternating;
  std::string bytes;                // the KISS stream a server sends
  std::vector<Header> headers;      // the frame kinds of the stream
  std::vector<FrameExpect> frames;  // in the order they are sent
  std::size_t shortest = 0, longest = 0;  // KISS bytes of the shortest and longest frame
};

// `frames` frames of the shape, telemetry first and beacons in between; the same seed gives
// the same bytes.
Stream build_stream(Shape shape, int frames, uint32_t seed = 1989);

// The form of a client's output.
enum class OutputForm {
  monitor_text,  // the console's text capture (and satcon-decode's text): a header line with the
                 // UTC time, then the information line
  tnc2_lines,    // kissutil: one line per frame, "[0] " + TNC2 header + information, bytes escaped
};

// Counts the frames of a stream in a client's output as it grows. Lines that are not frames of
// the stream (a client's own messages) are passed over.
class OutputCounter {
 public:
  OutputCounter(const Stream& stream, OutputForm form);
  // The bytes added to the output since the last call; a line may be split anywhere.
  void feed(std::string_view bytes);
  // Frame texts seen so far, whole (both lines of a monitor text).
  int frames() const { return frames_; }
  // Frames that matched the stream one by one from its first: equal to frames() unless one was
  // lost, reordered or altered.
  int in_order() const { return in_order_; }
  // Whether every frame seen so far matched the stream in order.
  bool ordered() const { return !broken_; }

 private:
  void line(std::string_view l);
  void seen(int header, std::string_view info_line);

  const Stream& stream_;
  OutputForm form_;
  std::string partial_;  // the unfinished last line
  int pending_ = -1;     // monitor text: header index of a header line awaiting its information line
  int frames_ = 0, in_order_ = 0;
  bool broken_ = false;
};

}  // namespace satcon::race
