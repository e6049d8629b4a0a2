// Forwarding satellite frames to telemetry servers (SiDS): options, request body, durable queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "worker/worker.h"

namespace satcon::sids {

// The receiving station as every request describes it.
struct Station {
  std::string callsign;  // upper case, with its -SSID when one was given
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
};

// What the forwarding options asked for; no URLs means no forwarding.
struct Options {
  std::vector<std::string> urls;
  Station station;
};

// Checks --sids (each URL), --callsign, --lat and --lon as given on the command line (nullptr
// for an option not given). True with `out` filled, or with no URLs when none of the four was
// given; false with one line in `error` starting "program: ". URLs are never echoed.
bool check_options(const char* program, const std::vector<std::string>& urls, const char* callsign,
                   const char* lat, const char* lon, Options& out, std::string& error);
// The name a receiving station gives itself for forwarding: 1 to 32 characters of UTF-8, none
// of them a control character or a blank ("PE1ABC-7", "SWL-JOHN", "TEST").
bool valid_station_name(std::string_view text);
// A plain decimal number (optional sign, digits, optional fraction) within -limit..limit.
bool parse_degrees(std::string_view text, double limit, double& degrees);
// The host of an http or https URL; false when the URL is malformed, of another scheme or has
// no host.
bool url_host(const std::string& url, std::string& host);

// The NORAD number of the satellite that sent this raw AX.25 frame (by its source address:
// callsign exactly one of the four names, space-padded, any SSID), or 0 for any other frame.
int norad_id_of(const uint8_t* frame, std::size_t len);

// The ISO 8601 text of `ms`; false (buf empty) outside years 1970-9999: SiDS takes no earlier
// time.
bool format_timestamp(int64_t ms, char (&buf)[kIsoTimeSize]);
// "4.35E", "52.01N": the shortest decimal of |degrees| and its hemisphere letter.
std::string format_degrees(double degrees, char positive, char negative);
// The form-encoded body of one frame's request; false when the time cannot be written.
bool build_body(const Station& station, std::string_view version, int norad_id, int64_t time_ms,
                const uint8_t* frame, std::size_t len, std::string& body);

// What a server's answer means for the frame.
enum class Answer { accepted, retry, refused };
// By HTTP status: 2xx accepted; 408, 429 and 5xx retried; anything else refused for good.
Answer classify_answer(long http_status);
// Wait before attempt `failures` + 1: base doubled per earlier failure, at most limit.
std::chrono::milliseconds backoff_delay(int failures, std::chrono::milliseconds base,
                                        std::chrono::milliseconds limit);

// $XDG_STATE_HOME/satcon/sids-queue.sqlite (default ~/.local/state/satcon/), its missing
// directories made with mode 0700; false with one line in `error`.
bool default_queue_path(std::string& path, std::string& error);
// The refusal log next to a queue file: sids.log in the same directory.
std::string log_path_for(const std::string& queue_path);

// How a forwarder is set up.
struct Config {
  std::vector<std::string> urls;   // one queue and one request at a time per server
  Station station;
  std::string version;             // the program's version, sent with every frame
  std::string queue_path;          // the SQLite file: the archive, or default_queue_path()
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_limit{300000};
  std::chrono::milliseconds request_timeout{10000};
  // Frames held in memory at most, until the sender thread has them on disk.
  std::size_t memory_frames = 8192;
  // offer() waits for room instead of counting the frame lost (a batch decoder, not the console).
  bool wait_when_full = false;
};

// The forwarding as a whole, the worst server first.
enum class State { ok, refused, busy, unreachable, queue_error };

// Counts since start (waiting: everything not yet answered, earlier runs' frames included; a
// frame waiting for two servers counts twice).
struct Status {
  uint64_t sent = 0;      // accepted with a 2xx answer
  uint64_t refused = 0;   // refused for good and dropped (logged)
  uint64_t waiting = 0;   // in memory, on disk, or being posted
  uint64_t lost = 0;      // not queued: memory full while the queue file could not be written
  State state = State::ok;
};

// Room for the longest status text and its terminator.
inline constexpr std::size_t kStatusTextSize = 40;
// "SiDS 12", "SiDS 12 refused", "SiDS 3 unreachable", "SiDS 0 busy", "SiDS 5 queue error".
void format_status(const Status& status, char (&buf)[kStatusTextSize]);

// Long enough for close() to put what is in memory on disk: the queue's wait for another
// program's lock, twice over.
inline constexpr std::chrono::milliseconds kCloseTimeout{10000};

// What became of an offered frame: queued; not from one of the four satellites; a time
// outside years 1970-9999 or more bytes than a frame holds; memory full while the file failed.
enum class Offer { queued, other_station, unsendable, lost };

// The queue and its sender thread, beside the caller's event loop.
class Forwarder {
 public:
  // Opens (creating) the queue in config.queue_path and starts sending what it holds; the reason
  // is one line when the file cannot be opened or its table made, or the thread not started.
  static Started<Forwarder> start(const Config& config);
  // close() without a limit.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // One raw frame as received (addresses to the end of the information field), its time in ms
  // since 1970 and whether that time was recorded with it. Never waits on the network or the
  // file; copies the bytes, so the caller may change them afterwards.
  Offer offer(const uint8_t* frame, std::size_t len, int64_t time_ms, bool time_recorded);
  // The counts and state now; also clears wakeup_fd().
  Status status();
  // An eventfd that polls readable when the status has changed.
  int wakeup_fd() const;
  // Waits until every offered frame is on disk and each server has emptied its queue or failed
  // its latest attempt, or `limit` has passed; true when nothing is left waiting.
  bool drain(std::chrono::milliseconds limit);
  // Puts what is still in memory on disk, abandons requests in flight (sent again at the next
  // start) and ends the thread, waiting at most `timeout` for it; true when it has ended.
  bool close(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Forwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace satcon::sids
