// The web view's HTTP side on cpp-httplib: the pages, the JSON API and the live stream of frames,
// with bounded connections and streams.
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "archive/archive.h"
#include "chart/chart.h"
#include "files/regular_file.h"
#include "web/assets.h"
#include "web/station.h"
#include "web/web.h"

namespace satcon::web {

namespace {

using Clock = std::chrono::steady_clock;

// A live stream sends at most this often, so a client gets frames in batches it can keep up with.
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
// A quiet stream sends a comment this often, so that a client gone away is noticed.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// What a refused client is told to wait, in seconds.
constexpr const char* kRetryAfter = "5";
// Threads that answer connections over the bound with 503, and the connections they may hold.
constexpr std::size_t kRefusers = 2;
constexpr std::size_t kRefusalQueue = 16;
// Each connection's send buffer in the kernel.
constexpr int kSendBuffer = 256 << 10;
// The passes page: each satellite's next passes within two days.
constexpr int kPassesShown = 4;
constexpr double kPassesHours = 48;
// The largest file a download gives (a satellite's pieces are bounded far below this).
constexpr std::size_t kMaxDownload = 64u << 20;
// The directory is copied at most this often while frames keep coming.
constexpr auto kDirectoryInterval = std::chrono::seconds(1);
// The most points a series answer holds; a longer series is thinned evenly.
constexpr std::size_t kMaxSeriesPoints = 100000;

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The chart page's: dygraphs sets style attributes as it draws. Script stays our own files only.
constexpr const char* kChartPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Set on the threads that answer connections over the bound.
thread_local bool t_refusing = false;

// The server's connections: a fixed set of workers, each holding one connection at a time, and
// a few refusers for the connections beyond them. The listener waits (the kernel's backlog holds
// the rest) only when even the refusers are full.
class AdmissionQueue final : public httplib::TaskQueue {
 public:
  // Starts the workers and the refusers; false with the reason when the system gives fewer
  // threads (those it gave have ended by then).
  bool start(std::size_t workers, std::string& error) {
    for (std::size_t i = 0; i < workers + kRefusers; ++i) {
      const bool refusing = i >= workers;
      const bool started = threads_.emplace_back().start(
          "the web server's threads",
          [this, refusing] { refusing ? work(refused_, refused_cv_, true) : work(main_, main_cv_, false); }, error);
      if (!started) {
        shutdown();
        return false;
      }
    }
    std::lock_guard lk(m_);
    idle_ = workers;
    return true;
  }
  ~AdmissionQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(m_);
    if (idle_ > main_.size()) {
      main_.push_back(std::move(fn));
      main_cv_.notify_one();
      return;
    }
    room_cv_.wait(lk, [&] { return refused_.size() < kRefusalQueue || done_; });
    refused_.push_back(std::move(fn));
    refused_cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lk(m_);
      if (done_) return;
      done_ = true;
    }
    main_cv_.notify_all();
    refused_cv_.notify_all();
    room_cv_.notify_all();
    for (WorkerThread& t : threads_) t.join_within(std::chrono::milliseconds::max());
  }

 private:
  void work(std::deque<std::function<void()>>& queue, std::condition_variable& cv, bool refusing) {
    t_refusing = refusing;
    ::setpriority(PRIO_PROCESS, 0, kWebNice);
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(m_);
        cv.wait(lk, [&] { return !queue.empty() || done_; });
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
        if (!refusing) --idle_;
      }
      if (refusing) room_cv_.notify_one();
      fn();
      if (!refusing) {
        std::lock_guard lk(m_);
        ++idle_;
      }
    }
  }

  std::mutex m_;
  std::condition_variable main_cv_;
  std::condition_variable refused_cv_;
  std::condition_variable room_cv_;
  std::deque<std::function<void()>> main_;
  std::deque<std::function<void()>> refused_;
  std::size_t idle_ = 0;
  bool done_ = false;
  std::deque<WorkerThread> threads_;  // not movable: a deque builds them in place
};

void fail(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// A whole decimal number of the type's range, nothing else.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

int satellite_of(std::string_view name) {
  for (int i = 0; i < kNoSatellite; ++i) {
    if (name == satellite_name(i)) return i;
  }
  return kNoSatellite;
}

// JSON made by nlohmann with the markup characters escaped as well (they occur in strings only).
std::string markup_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

void send_json(httplib::Response& res, const std::string& body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

std::string cp437_utf8(const std::string& s) { return frame_text_utf8(s); }

}  // namespace

struct Server::Impl {
  Options options;
  Station station;
  httplib::Server http;
  // Made before the listener starts, so that a refused thread is a reason and not the end of the
  // program; handed to httplib when it listens.
  std::unique_ptr<AdmissionQueue> queue;
  std::string address;
  WorkerThread listener;
  std::atomic<std::size_t> streams{0};
  std::atomic<uint64_t> streams_dropped{0};
  std::atomic<uint64_t> refused{0};
  // The PACSAT directory as last published, and where its complete files are.
  mutable std::mutex dir_m;
  bool have_directory = false;
  uint64_t dir_generation = 0;
  Clock::time_point dir_published{};
  std::vector<PacsatEntry> entries;
  std::map<std::pair<int, uint32_t>, std::string> complete;
  std::mutex closed_m;
  std::condition_variable closed_cv;
  bool listener_done = false;
  bool closed = false;

  explicit Impl(const Options& o) : options(o), station(o.cal_dir, o.intake_frames, o.max_frames_per_s) {}

  void refuse(httplib::Response& res, const char* why) {
    refused.fetch_add(1, std::memory_order_relaxed);
    res.set_header("Retry-After", kRetryAfter);
    res.set_header("Connection", "close");
    fail(res, 503, why);
  }

  void routes();
  void page(const char* path, const char* asset, const char* policy = kPolicy);
  void events(const httplib::Request& req, httplib::Response& res);
  void frames(const httplib::Request& req, httplib::Response& res);
  void series(const httplib::Request& req, httplib::Response& res);
  void channels(const httplib::Request& req, httplib::Response& res);
  void directory(httplib::Response& res);
  void passes(httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  std::string station_json() const;
};

void Server::Impl::page(const char* path, const char* asset, const char* policy) {
  const Asset* a = find_asset(asset);
  http.Get(path, [a, policy](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", policy);
    res.set_content(a->data.data(), a->data.size(), std::string(a->type).c_str());
  });
}

std::string Server::Impl::station_json() const {
  using nlohmann::json;
  // The pages there are; later ones (a file directory, passes) join this list.
  json pages = json::array({{{"path", "/"}, {"title", "Monitor"}},
                            {{"path", "/telemetry"}, {"title", "Telemetry"}},
                            {{"path", "/chart"}, {"title", "Chart"}}});
  {
    std::lock_guard lk(dir_m);
    if (have_directory) pages.push_back({{"path", "/directory"}, {"title", "PACSAT files"}});
  }
  if (options.orbits != nullptr) pages.push_back({{"path", "/passes"}, {"title", "Passes"}});
  uint64_t first = 0, next = 0;
  std::string ignored;
  station.frames_since(UINT64_MAX, 0, ignored, first, next);
  const json out = {{"program", options.program},
                    {"version", SATCON_VERSION},
                    {"pages", std::move(pages)},
                    {"archive", !options.archive.empty()},
                    {"satellites", json::parse(station.satellites_json())},
                    {"frames", {{"first", first}, {"next", next}, {"lost", station.lost()}}},
                    {"streams", {{"open", streams.load()}, {"dropped", streams_dropped.load()}, {"refused", refused.load()}}}};
  return markup_safe(out.dump());
}

void Server::Impl::frames(const httplib::Request& req, httplib::Response& res) {
  uint64_t since = 0;
  std::size_t limit = kFrameRingSize;
  if (req.has_param("since") && !parse_number(req.get_param_value("since"), since))
    return fail(res, 400, "since must be a frame's sequence number");
  if (req.has_param("limit") && (!parse_number(req.get_param_value("limit"), limit) || limit == 0))
    return fail(res, 400, "limit must be a number from 1");
  limit = std::min(limit, kFrameRingSize);
  std::string list;
  uint64_t first = 0, next = 0;
  station.frames_since(since, limit, list, first, next);
  const uint64_t missed = since > 0 && since < first ? first - since : 0;
  std::string body = "{\"first\":" + std::to_string(first) + ",\"next\":" + std::to_string(next) +
                     ",\"missed\":" + std::to_string(missed) + ",\"frames\":[" + list + "]}";
  send_json(res, body);
}

void Server::Impl::events(const httplib::Request& req, httplib::Response& res) {
  // Where to start: after the last event the browser had (its reconnection), else `since`,
  // else everything held.
  uint64_t since = 0;
  if (req.has_header("Last-Event-ID")) {
    uint64_t last = 0;
    if (!parse_number(req.get_header_value("Last-Event-ID"), last)) return fail(res, 400, "bad Last-Event-ID");
    since = last + 1;
  } else if (req.has_param("since") && !parse_number(req.get_param_value("since"), since)) {
    return fail(res, 400, "since must be a frame's sequence number");
  }
  // A number past the newest is from before this server started: everything held, then.
  if (since > station.shown() + 1) since = 0;
  if (streams.fetch_add(1) >= options.max_event_clients) {
    streams.fetch_sub(1);
    return refuse(res, "too many live streams");
  }
  struct Cursor {
    uint64_t next;
    Clock::time_point not_before{};
    bool opened = false;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{since});
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor](std::size_t, httplib::DataSink& sink) {
        std::string out;
        if (!cursor->opened) {
          cursor->opened = true;
          out = "retry: 2000\n\n";
        } else {
          // At most one batch per interval; the wait ends early only when the server stops.
          if (Clock::now() < cursor->not_before) station.wait_stop(cursor->not_before);
          if (station.stopped()) return false;
          const uint64_t want = std::max<uint64_t>(cursor->next, 1);
          if (station.shown() < want) {
            if (!station.wait_frame(want, Clock::now() + kKeepAliveInterval)) {
              if (station.stopped()) return false;
              out = ": quiet\n\n";
            } else {
              // The first frame after a quiet spell opens a batch: what follows it within the
              // interval goes along, so a burst wakes each stream once, not for its first frame
              // and again for the rest.
              cursor->not_before = Clock::now() + kBatchInterval;
              return true;
            }
          } else {
            std::string list;
            uint64_t first = 0, next = 0;
            station.frames_since(cursor->next, kFrameRingSize, list, first, next);
            if (cursor->next > 0 && cursor->next < first)
              out = "event: gap\ndata: {\"missed\":" + std::to_string(first - cursor->next) + "}\n\n";
            out += "id: " + std::to_string(next - 1) + "\nevent: frames\ndata: [" + list + "]\n\n";
            cursor->next = next;
            cursor->not_before = Clock::now() + kBatchInterval;
          }
        }
        if (!sink.write(out.data(), out.size())) {
          streams_dropped.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        return true;
      },
      [this](bool) { streams.fetch_sub(1); });
}

void Server::Impl::channels(const httplib::Request& req, httplib::Response& res) {
  const int sat = satellite_of(req.matches[1].str());
  if (sat == kNoSatellite) return fail(res, 404, "unknown satellite (PACSAT, DOVE, WEBER or LUSAT)");
  if (options.archive.empty()) return fail(res, 404, "no archive: the station runs without --archive");
  ArchiveReader reader;
  std::vector<ArchivedChannel> list;
  if (!reader.open(options.archive) || !reader.channels(satellite_name(sat), list))
    return fail(res, 503, "the archive cannot be read: " + reader.error());
  nlohmann::json out = nlohmann::json::array();
  for (const ArchivedChannel& c : list)
    out.push_back({{"channel", c.channel}, {"name", cp437_utf8(c.name)}, {"units", cp437_utf8(c.units)}});
  send_json(res, markup_safe(nlohmann::json{{"satellite", satellite_name(sat)}, {"channels", out}}.dump()));
}

void Server::Impl::series(const httplib::Request& req, httplib::Response& res) {
  const int sat = satellite_of(req.matches[1].str());
  if (sat == kNoSatellite) return fail(res, 404, "unknown satellite (PACSAT, DOVE, WEBER or LUSAT)");
  int channel = -1;
  if (!parse_number(req.matches[2].str(), channel) || channel < 0 || channel > 255)
    return fail(res, 400, "the channel must be a number from 0 to 255");
  ChartWindow window = ChartWindow::last_pass;
  const bool ranged = req.has_param("from") || req.has_param("to");
  int64_t from = INT64_MIN, to = INT64_MAX;
  if (req.has_param("window") && ranged) return fail(res, 400, "give a window or a range, not both");
  if (req.has_param("window") && !parse_chart_window(req.get_param_value("window"), window))
    return fail(res, 400, "the window must be last-pass, 6h, day, week or all");
  if (ranged) {
    if ((req.has_param("from") && !parse_number(req.get_param_value("from"), from)) ||
        (req.has_param("to") && !parse_number(req.get_param_value("to"), to)) || from > to)
      return fail(res, 400, "bad range: from and to are ms since 1970, from not after to");
  }
  if (options.archive.empty()) return fail(res, 404, "no archive: the station runs without --archive");

  ArchiveReader reader;
  std::vector<ArchivedChannel> list;
  if (!reader.open(options.archive) || !reader.channels(satellite_name(sat), list))
    return fail(res, 503, "the archive cannot be read: " + reader.error());
  const auto known = std::find_if(list.begin(), list.end(), [&](const ArchivedChannel& c) { return c.channel == channel; });
  if (known == list.end()) return fail(res, 404, "the archive holds no such channel of this satellite");
  std::vector<SeriesPoint> points;
  if (!reader.series(satellite_name(sat), channel, from, to, points))
    return fail(res, 503, "the archive cannot be read: " + reader.error());
  // The G view's windows, over the engineering values it draws.
  std::vector<ChartPoint> drawn;
  drawn.reserve(points.size());
  for (const SeriesPoint& p : points) {
    if (p.calibrated && std::isfinite(p.value)) drawn.push_back({p.time_ms, p.value});
  }
  if (!ranged) {
    if (const auto range = window_range(drawn, window)) {
      from = range->start_ms;
      to = range->end_ms;
    } else {
      from = 0;
      to = -1;
    }
    std::erase_if(drawn, [&](const ChartPoint& p) { return p.time_ms < from || p.time_ms > to; });
  }
  const std::size_t stride = drawn.size() > kMaxSeriesPoints ? (drawn.size() + kMaxSeriesPoints - 1) / kMaxSeriesPoints : 1;
  std::string pts;
  pts.reserve(drawn.size() / stride * 24 + 2);
  char num[64];
  for (std::size_t i = 0; i < drawn.size(); i += stride) {
    if (!pts.empty()) pts += ',';
    const auto a = std::to_chars(num, num + 24, drawn[i].time_ms).ptr;
    *a = ',';
    const auto b = std::to_chars(a + 1, num + sizeof num, drawn[i].value).ptr;
    pts += '[';
    pts.append(num, static_cast<std::size_t>(b - num));
    pts += ']';
  }
  nlohmann::json head = {{"satellite", satellite_name(sat)},
                         {"channel", channel},
                         {"name", cp437_utf8(known->name)},
                         {"units", cp437_utf8(known->units)},
                         {"window", ranged ? nlohmann::json(nullptr) : nlohmann::json(window_name(window))},
                         {"from", drawn.empty() && !ranged ? nlohmann::json(nullptr) : nlohmann::json(from)},
                         {"to", drawn.empty() && !ranged ? nlohmann::json(nullptr) : nlohmann::json(to)},
                         {"thinned", stride > 1}};
  std::string body = markup_safe(head.dump());
  body.pop_back();
  body += ",\"points\":[" + pts + "]}";
  send_json(res, body);
}

void Server::Impl::directory(httplib::Response& res) {
  using nlohmann::json;
  json files = json::array();
  {
    std::lock_guard lk(dir_m);
    if (!have_directory) return fail(res, 404, "no PACSAT directory: this program collects no broadcasts");
    for (const PacsatEntry& e : entries) {
      if (e.satellite < 0 || e.satellite >= kNoSatellite) continue;
      char number[16];
      std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(e.file_number));
      const bool done = complete.count({e.satellite, e.file_number}) > 0;
      auto opt = [](int64_t v) { return v < 0 ? json(nullptr) : json(v); };
      files.push_back({{"satellite", satellite_name(e.satellite)},
                       {"file_number", e.file_number},
                       {"name", cp437_utf8(e.name)},
                       {"ext", cp437_utf8(e.ext)},
                       {"size", opt(e.size)},
                       {"file_type", e.file_type < 0 ? json(nullptr) : json(e.file_type)},
                       {"create_time", opt(e.create_time)},
                       {"upload_time", opt(e.upload_time)},
                       {"source", cp437_utf8(e.source)},
                       {"destination", cp437_utf8(e.destination)},
                       {"title", cp437_utf8(e.title)},
                       {"keywords", cp437_utf8(e.keywords)},
                       {"bytes_held", e.bytes_held},
                       {"holes", e.holes},
                       {"state", pacsat_state_name(e.state)},
                       {"heard", e.heard_ms},
                       {"download", done ? json(std::string("/api/files/") + satellite_name(e.satellite) + "/" + number)
                                         : json(nullptr)}});
    }
  }
  send_json(res, markup_safe(json{{"files", std::move(files)}}.dump()));
}

void Server::Impl::passes(httplib::Response& res) {
  using nlohmann::json;
  if (options.orbits == nullptr) return fail(res, 404, "no passes: the station runs without --tle");
  const double now =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count());
  json sats = json::array();
  for (int i = 0; i < kSatelliteCount; ++i) {
    int error = 0;
    const std::vector<orbit::Pass> list = orbit::next_passes(*options.orbits, i, options.station, now, kPassesShown,
                                                             kPassesHours, options.min_elevation, &error);
    json ps = json::array();
    for (const orbit::Pass& p : list)
      ps.push_back({{"aos", p.aos}, {"los", p.los}, {"max_time", p.max_time}, {"aos_azimuth", p.aos_azimuth},
                    {"los_azimuth", p.los_azimuth}, {"max_azimuth", p.max_azimuth}, {"max_elevation", p.max_elevation}});
    sats.push_back({{"name", satellite_name(i)},
                    {"orbit", options.orbits->orbits[static_cast<std::size_t>(i)].has_value()},
                    {"error", error != 0 ? json(orbit::sgp4_error_text(error)) : json(nullptr)},
                    {"passes", std::move(ps)}});
  }
  const json out = {{"station",
                     {{"lat", options.station.latitude}, {"lon", options.station.longitude}, {"alt", options.station.altitude}}},
                    {"min_elevation", options.min_elevation},
                    {"hours", kPassesHours},
                    {"satellites", std::move(sats)}};
  send_json(res, markup_safe(out.dump()));
}

void Server::Impl::download(const httplib::Request& req, httplib::Response& res) {
  const int sat = satellite_of(req.matches[1].str());
  if (sat == kNoSatellite) return fail(res, 404, "unknown satellite (PACSAT, DOVE, WEBER or LUSAT)");
  const std::string n = req.matches[2].str();
  uint32_t number = 0;
  const auto r = std::from_chars(n.data(), n.data() + n.size(), number, 16);
  if (n.empty() || n.size() > 8 || r.ec != std::errc{} || r.ptr != n.data() + n.size())
    return fail(res, 400, "the file number must be hexadecimal, as the directory gives it");
  std::string path;
  {
    std::lock_guard lk(dir_m);
    if (!have_directory) return fail(res, 404, "no PACSAT directory: this program collects no broadcasts");
    const auto it = complete.find({sat, number});
    if (it == complete.end()) return fail(res, 404, "no complete file of that number in the directory");
    path = it->second;
  }
  // The path is the collector's, looked up by satellite and number: nothing of the request is in it.
  std::string why;
  const int fd = open_regular_file(path.c_str(), why);
  if (fd < 0) return fail(res, 404, "the file is no longer there");
  std::string body;
  char buf[1 << 16];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0 && body.size() <= kMaxDownload;)
    body.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  if (body.size() > kMaxDownload) return fail(res, 503, "the file is larger than a download may be");
  char name[64];
  std::snprintf(name, sizeof name, "attachment; filename=\"%s-%x.dl\"", satellite_name(sat), static_cast<unsigned>(number));
  res.set_header("Content-Disposition", name);
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/octet-stream");
}

void Server::Impl::routes() {
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"}});
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Here rather than among the default headers, which a page could only add a second one to.
    res.set_header("Content-Security-Policy", kPolicy);
    if (t_refusing) {
      refuse(res, "the server is at its bound of connections");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      fail(res, 405, "read-only: GET and HEAD only");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.target.size() > kMaxTargetLength) {
      fail(res, 414, "the request's target is too long");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const char* why = res.status == 404 ? "no such page" : res.status == 414 ? "the request's target is too long"
                                                           : res.status < 500 ? "bad request" : "server error";
      res.set_content(std::string(why) + "\n", "text/plain; charset=utf-8");
    }
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    fail(res, 500, "internal error");
  });

  page("/", "monitor.html");
  page("/telemetry", "telemetry.html");
  page("/chart", "chart.html", kChartPolicy);
  page("/directory", "directory.html");
  page("/passes", "passes.html");
  http.Get("/api/passes", [this](const httplib::Request&, httplib::Response& res) { passes(res); });
  http.Get("/api/directory", [this](const httplib::Request&, httplib::Response& res) { directory(res); });
  http.Get(R"(/api/files/([^/]*)/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
  http.Get(R"(/static/([a-z0-9.]+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1].str();
    const Asset* a = name.find(".html") == std::string::npos ? find_asset(name) : nullptr;
    if (a == nullptr) return fail(res, 404, "no such file");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(a->data.data(), a->data.size(), std::string(a->type).c_str());
  });
  http.Get("/api/station", [this](const httplib::Request&, httplib::Response& res) { send_json(res, station_json()); });
  http.Get("/api/frames", [this](const httplib::Request& req, httplib::Response& res) { frames(req, res); });
  http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
  http.Get(R"(/api/telemetry/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const int sat = satellite_of(req.matches[1].str());
    if (sat == kNoSatellite) return fail(res, 404, "unknown satellite (PACSAT, DOVE, WEBER or LUSAT)");
    send_json(res, markup_safe(station.telemetry_json(sat)));
  });
  http.Get(R"(/api/channels/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { channels(req, res); });
  http.Get(R"(/api/series/([^/]*)/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { series(req, res); });
}

bool parse_http_endpoint(std::string_view text, std::string& host, int& port, std::string& why) {
  std::string_view h, p;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "--http needs ADDR:PORT or [ADDR]:PORT, not " + std::string(text);
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      why = "--http needs ADDR:PORT or :PORT, not " + std::string(text);
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  int n = -1;
  if (!parse_number(p, n) || n < 0 || n > 65535) {
    why = "--http: the port must be a number from 0 to 65535, not " + std::string(p);
    return false;
  }
  host = h.empty() ? "127.0.0.1" : std::string(h);
  port = n;
  return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { close(std::chrono::seconds(10)); }

std::unique_ptr<Server> Server::start(const Options& options, std::string& error) {
  // On every failure below, `impl` going ends whatever it had started.
  auto impl = std::make_unique<Impl>(options);
  Impl& s = *impl;
  if (!s.station.start(error)) return nullptr;
  const std::size_t workers = options.max_event_clients + std::max<std::size_t>(options.max_requests, 1);
  s.queue = std::make_unique<AdmissionQueue>();
  if (!s.queue->start(workers, error)) return nullptr;
  s.http.new_task_queue = [&s] { return s.queue.release(); };
  const auto wt = options.write_timeout;
  s.http.set_write_timeout(static_cast<time_t>(wt.count() / 1000), static_cast<time_t>(wt.count() % 1000 * 1000));
  s.http.set_read_timeout(5, 0);
  s.http.set_keep_alive_timeout(2);
  s.http.set_keep_alive_max_count(100);
  s.http.set_payload_max_length(0);
  // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let a second station
  // share the port silently instead of being told it is in use. The send buffer, which the
  // connections inherit, bounds what the kernel holds for a client that stops reading, so that
  // it is found out (and dropped) within a few batches.
  // httplib's write timeout covers the wait for room, not a blocking send that finds only some:
  // SO_SNDTIMEO bounds that too.
  s.http.set_socket_options([wt](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int buffer = kSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    timeval tv{static_cast<time_t>(wt.count() / 1000), static_cast<suseconds_t>(wt.count() % 1000 * 1000)};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  });
  s.routes();

  errno = 0;
  int port = options.port;
  bool bound = false;
  if (port == 0) {
    port = s.http.bind_to_any_port(options.host);
    bound = port > 0;
  } else {
    bound = s.http.bind_to_port(options.host, port);
  }
  if (!bound) {
    const int e = errno;
    error = "cannot serve HTTP on " + options.host + ":" + std::to_string(options.port) + ": " +
            (e != 0 ? std::strerror(e) : "not an address of this machine") + " (see --http)";
    return nullptr;
  }
  s.address = options.host.find(':') != std::string::npos ? "[" + options.host + "]:" + std::to_string(port)
                                                           : options.host + ":" + std::to_string(port);
  const bool listening = s.listener.start("the web server", [&s] {
    s.http.listen_after_bind();
    std::lock_guard lk(s.closed_m);
    s.listener_done = true;
    s.closed_cv.notify_all();
  }, error);
  if (!listening) return nullptr;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::address() const { return impl_->address; }

void Server::offer(const uint8_t* raw, int len, int64_t time_ms) { impl_->station.offer(raw, len, time_ms); }

bool Server::settle(std::chrono::milliseconds timeout) { return impl_->station.settle(timeout); }

Stats Server::stats() const {
  const Impl& s = *impl_;
  Stats st;
  st.frames_offered = s.station.offered();
  st.frames_lost = s.station.lost();
  st.frames_shown = s.station.shown();
  st.event_clients = s.streams.load();
  st.event_clients_dropped = s.streams_dropped.load();
  st.refused = s.refused.load();
  return st;
}

void Server::publish_directory(const PacsatDirectory& directory, bool idle) {
  Impl& s = *impl_;
  const auto now = Clock::now();
  {
    std::lock_guard lk(s.dir_m);
    if (s.have_directory && directory.generation() == s.dir_generation) return;
    if (s.have_directory && !idle && now - s.dir_published < kDirectoryInterval) return;
  }
  // Copied outside the lock, so the pages wait only for the swap.
  std::vector<PacsatEntry> entries;
  directory.entries(entries);
  std::map<std::pair<int, uint32_t>, std::string> complete;
  for (const PacsatEntry& e : entries) {
    std::string path;
    if (e.state == PacsatState::complete && directory.complete_file(e.satellite, e.file_number, path))
      complete[{e.satellite, e.file_number}] = std::move(path);
  }
  std::lock_guard lk(s.dir_m);
  s.entries.swap(entries);
  s.complete.swap(complete);
  s.dir_generation = directory.generation();
  s.dir_published = now;
  s.have_directory = true;
}

void Server::close(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  // The streams wait on the station: stopping it ends them, then the listener and the workers.
  s.station.stop();
  // httplib's stop() does nothing until its listener runs: a server closed just after it started
  // would listen on and the join below never end. Asked again until the listener has ended.
  {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(s.closed_m);
    bool taken = false;  // a stop made while the listener ran
    do {
      lk.unlock();
      taken = s.http.is_running();
      s.http.stop();
      lk.lock();
    } while (!s.closed_cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return s.listener_done; }) &&
             (!taken || std::chrono::steady_clock::now() < until));
  }
  // A request still being read is bounded by the read timeout; the join waits for it.
  s.listener.join_within(std::chrono::milliseconds::max());
}

}  // namespace satcon::web
