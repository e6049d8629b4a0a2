// The station's read-only web view: pages and a JSON API on a server of its own threads, fed
// the frames of the receive path without ever holding it up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orbit/orbit.h"
#include "pacsat/collector.h"

namespace satcon::web {

// The frame texts the monitor page and the API keep.
inline constexpr std::size_t kFrameRingSize = 500;
// The longest request target served; longer ones get 414.
inline constexpr std::size_t kMaxTargetLength = 1024;

// Reads --http's value: "ADDR:PORT", "[V6ADDR]:PORT", or ":PORT" for 127.0.0.1 only. Port 0
// asks for a free one. False with the reason in `why`.
bool parse_http_endpoint(std::string_view text, std::string& host, int& port, std::string& why);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cal_dir = ".";    // the calibration files, read as the console reads them
  std::string archive;          // the SQLite archive the charts read; "" for none
  std::string program = "satcon";  // what the pages call the station's program
  std::size_t max_event_clients = 64;  // live streams at once; more get 503
  std::size_t max_requests = 16;       // other connections served at once; more get 503
  // A client that takes no bytes for this long is dropped (its stream or its connection).
  std::chrono::milliseconds write_timeout{5000};
  // The satellites' orbits of --tle, for the passes page; nullptr for none. They must outlive
  // the server and are only read (from the server's threads).
  const orbit::SatelliteOrbits* orbits = nullptr;
  orbit::Station station;       // where the passes are seen from
  double min_elevation = 0;     // passes above this only
  // Frames taken from the receive path and not yet turned into texts; more are lost to the
  // web view only (counted), never to the receive path.
  std::size_t intake_frames = 2048;  // about 700 KB
  // Frames the view turns into texts a second at most; more wait in the intake (and are lost to
  // the view when it is full). Below what a reading client can be sent, ten batches of the texts
  // held, so that a batch a little late still finds every frame since the one before. Under a
  // flood this keeps the view's thread from taking a processor beside the receive path.
  // 0: as fast as its thread goes.
  std::size_t max_frames_per_s = 8 * kFrameRingSize;
};

// What the server has done, for satcon-decode's report, the benchmarks and the tests.
struct Stats {
  uint64_t frames_offered = 0;  // handed in by offer()
  uint64_t frames_lost = 0;     // of those, not taken: the intake was full
  uint64_t frames_shown = 0;    // turned into texts (the next sequence number is this + 1)
  std::size_t event_clients = 0;     // live streams now
  uint64_t event_clients_dropped = 0;  // streams ended because the client stopped reading
  uint64_t refused = 0;         // requests answered 503 at a bound
};

class Server {
 public:
  // Binds, starts the server's threads (every signal blocked in them) and gives the server;
  // nullptr with one line in `error` when it cannot (the address in use, not an address here).
  static std::unique_ptr<Server> start(const Options& options, std::string& error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address bound, "127.0.0.1:8080" or "[::1]:8080", with the port chosen for port 0.
  const std::string& address() const;
  // A frame as received (before formatting), with its recorded or received time in ms since
  // 1970 UTC. Never waits: one copy into a bounded intake, or a count when it is full; a lock
  // only to wake the view's thread when it sleeps.
  void offer(const uint8_t* raw, int len, int64_t time_ms);
  // Until every frame offered before the call is shown (its text in the ring, its values in
  // the grids): true, or false at the timeout.
  bool settle(std::chrono::milliseconds timeout);
  Stats stats() const;
  // Copies the PACSAT directory (and where its complete files are) for the directory page and
  // the downloads, from the thread that owns the collector, which is not shared: when it has
  // changed, at most once a second unless `idle` (the line is quiet, so nothing else would).
  void publish_directory(const PacsatDirectory& directory, bool idle = false);
  // Ends the live streams, stops taking connections and joins the threads; a connection in the
  // middle of a request is given up to `timeout` (and the client's own timeouts) to finish.
  void close(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A frame's text as the console shows it, as UTF-8: line feeds kept, the other bytes 01h-1Fh
// and 80h-FFh as their code page 437 characters, so a page shows what the screen shows.
std::string frame_text_utf8(std::string_view text);

// A JSON string literal of UTF-8 text with <, > and & escaped too, so that no text from the
// air can close a script or markup context even where JSON is mistaken for HTML.
std::string json_string(std::string_view utf8);

}  // namespace satcon::web
