// The web view against real HTTP clients on 127.0.0.1: what its API gives for frames as
// received (hostile texts among them), its grids beside the T view's screen, bad requests, and
// its bounds on connections, streams and clients that stop reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "ax25/frame.h"
#include "screen/screen.h"
#include "support/calibration.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/threads.h"
#include "telemetry/telemetry.h"
#include "orbit/orbit.h"
#include "web/web.h"

namespace satcon {
namespace {

using nlohmann::json;
using support::Bytes;
using support::TempDir;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
const std::string kExamples = std::string(SATCON_SOURCE_DIR) + "/examples";

struct Running {
  std::unique_ptr<web::Server> server;
  std::string host;
  int port = 0;
};

Running start(web::Options o = {}) {
  Running r;
  std::string why;
  if (o.cal_dir == ".") o.cal_dir = kExamples;
  r.server = web::Server::start(o, why);
  EXPECT_TRUE(r.server) << why;
  if (!r.server) return r;
  const std::string& a = r.server->address();
  const std::size_t colon = a.rfind(':');
  r.host = a.substr(0, colon);
  r.port = std::stoi(a.substr(colon + 1));
  return r;
}

void offer(web::Server& s, const Bytes& frame, int64_t time_ms = 1766311200000) {
  s.offer(frame.data(), static_cast<int>(frame.size()), time_ms);
}

httplib::Result get(const Running& r, const std::string& target) {
  httplib::Client c(r.host, r.port);
  c.set_read_timeout(10, 0);
  return c.Get(target);
}

// A connected socket to the server, for requests a client library would not make.
int connect_to(const Running& r, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(r.port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

TEST(WebEndpoint, Table) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Row rows[] = {
      {":8080", true, "127.0.0.1", 8080},           // bare port: loopback only
      {"0.0.0.0:80", true, "0.0.0.0", 80},          // every address, the user's explicit choice
      {"[::1]:0", true, "::1", 0},                  // IPv6, a free port
      {"localhost:65535", true, "localhost", 65535},
      {"8080", false, "", 0},                       // no colon
      {":65536", false, "", 0},                     // past the ports
      {":-1", false, "", 0},
      {":http", false, "", 0},
      {"::1:80", false, "", 0},                     // an IPv6 address needs brackets
      {"[::1]80", false, "", 0},
      {":", false, "", 0},
  };
  for (const Row& row : rows) {
    std::string host, why;
    int port = -1;
    EXPECT_EQ(web::parse_http_endpoint(row.text, host, port, why), row.ok) << row.text << ": " << why;
    if (row.ok) {
      EXPECT_EQ(host, row.host) << row.text;
      EXPECT_EQ(port, row.port) << row.text;
    } else {
      EXPECT_FALSE(why.empty()) << row.text;
    }
  }
}

TEST(WebServer, AddressInUseIsSaidAndNoServerGiven) {
  Running first = start();
  ASSERT_TRUE(first.server);
  web::Options o;
  o.port = first.port;
  std::string why;
  EXPECT_EQ(web::Server::start(o, why), nullptr);
  EXPECT_NE(why.find("cannot serve HTTP on 127.0.0.1:" + std::to_string(first.port)), std::string::npos) << why;
}

// Threads the system does not give are a reason to say, not the end of the program: the view's
// own thread, or the server's workers and listener after it.
TEST(WebServer, ThreadsTheSystemDoesNotGiveAreTheReason) {
  if (support::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' own mappings need the address space this takes away";
  const int result = support::in_child_without_threads(4096, [] {
    web::Options o;
    o.cal_dir = kExamples;
    std::string why;
    if (web::Server::start(o, why)) return 3;
    return why.rfind("cannot start the web view: ", 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// Every thread of the view and the server leaves the signals to the main thread, whose loop
// waits for them, though the caller has none blocked.
TEST(WebServer, ItsThreadsLeaveSignalsToTheMainThread) {
  const std::set<int> before = support::thread_ids();
  Running r;
  {
    const support::SignalsUnblocked unblocked;
    r = start();
    ASSERT_TRUE(r.server);
  }
  int started = 0;
  EXPECT_EQ(support::threads_taking_signals(before, started), 0);
  // The view's thread, the listener, the workers and the refusers.
  EXPECT_GE(started, static_cast<int>(web::Options{}.max_event_clients + web::Options{}.max_requests) + 2);
}

// A station that quits at once after starting (a bad option found later, a signal) must not be
// held by a listener that had not begun when it was told to stop.
TEST(WebServer, ClosedRightAfterStartEnds) {
  for (int i = 0; i < 50; ++i) {
    Running r = start();
    ASSERT_TRUE(r.server);
    r.server->close(std::chrono::milliseconds(0));
  }
}

// Frames beyond the view's pace wait in the intake for the next ticks: none is lost while it
// has room.
TEST(WebFrames, FramesBeyondThePaceWaitInTheIntake) {
  web::Options o;
  o.max_frames_per_s = 1000;  // ten a tick
  o.intake_frames = 256;
  Running r = start(o);
  ASSERT_TRUE(r.server);
  for (int i = 0; i < 200; ++i) offer(*r.server, support::ui("N0CALL", 0, "CQ", "n " + std::to_string(i + 1)));
  ASSERT_TRUE(r.server->settle(kWait));
  const web::Stats st = r.server->stats();
  EXPECT_EQ(st.frames_lost, 0u);
  EXPECT_EQ(st.frames_shown, 200u);
  auto res = get(r, "/api/frames?since=200");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("n 200"), std::string::npos) << res->body;
}

// Anyone can transmit a frame: its text comes back as data that no page or browser reads as
// markup, and it is the console's text, code page 437 and all.
TEST(WebFrames, HostileTextsComeBackAsDataOnly) {
  Running r = start();
  ASSERT_TRUE(r.server);
  const std::string hostile[] = {
      "<script>document.title='pwned'</script>",
      "\"><img src=x onerror=\"document.title='pwned'\">",
      "</script><svg onload=alert(1)>&amp;",
      "\x01\x7f\xe1\xb0 \\ \"q\" \r line two",  // control and high bytes, a CR the text makes a LF
      "data: forged\n\nevent: frames\ndata: [{\"seq\":99}]\n\n",  // no way to forge a stream event
  };
  for (const std::string& h : hostile) offer(*r.server, support::ui("N0CALL", 0, "CQ", h));
  ASSERT_TRUE(r.server->settle(kWait));

  auto res = get(r, "/api/frames");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.find_first_of("<>&"), std::string::npos) << res->body;
  const json j = json::parse(res->body);
  ASSERT_EQ(j["frames"].size(), std::size(hostile));
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    const std::string text = j["frames"][i]["text"];
    EXPECT_EQ(j["frames"][i]["seq"], i + 1);
    if (i == 3) {
      // ☺ ⌂ ß ░ as the console draws 01h, 7Fh, E1h, B0h; the CR became a line feed.
      EXPECT_NE(text.find("\u263a\u2302\u00df\u2591 \\ \"q\" \n line two"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(hostile[i]), std::string::npos) << text;
    }
  }

  // The live stream: the same frames, and the forged lines stay inside one event's JSON.
  httplib::Client c(r.host, r.port);
  c.set_read_timeout(10, 0);
  std::string stream;
  c.Get("/api/events", [&](const char* data, std::size_t n) {
    stream.append(data, n);
    return stream.find("event: frames") == std::string::npos || stream.find("\n\n", stream.find("event: frames")) == std::string::npos;
  });
  const std::size_t at = stream.find("event: frames\ndata: ");
  ASSERT_NE(at, std::string::npos) << stream;
  const std::size_t data = at + std::strlen("event: frames\ndata: ");
  const std::string line = stream.substr(data, stream.find('\n', data) - data);
  EXPECT_EQ(stream.find("forged\n"), std::string::npos);
  EXPECT_EQ(json::parse(line), j["frames"]);
}

TEST(WebFrames, EachFrameHasItsOwnTime) {
  Running r = start();
  ASSERT_TRUE(r.server);
  // Frames of one second share the text of its date; one without a calendar text has none.
  const struct {
    int64_t ms;
    const char* time;  // nullptr: null
  } cases[] = {
      {603439628123, "1989-02-14T06:07:08.123Z"}, {603439628999, "1989-02-14T06:07:08.999Z"},
      {603439629005, "1989-02-14T06:07:09.005Z"}, {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},        {253402300800000, nullptr},
      {253402300800001, nullptr},                 {253402300799999, "9999-12-31T23:59:59.999Z"},
      {INT64_MIN, nullptr},
  };
  for (const auto& c : cases) offer(*r.server, support::ui("N0CALL", 0, "CQ", "t"), c.ms);
  ASSERT_TRUE(r.server->settle(kWait));
  auto res = get(r, "/api/frames");
  ASSERT_TRUE(res);
  const json j = json::parse(res->body);
  ASSERT_EQ(j["frames"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].time)
      EXPECT_EQ(j["frames"][i]["time"], cases[i].time) << cases[i].ms;
    else
      EXPECT_TRUE(j["frames"][i]["time"].is_null()) << cases[i].ms;
  }
}

TEST(WebFrames, SinceAndLimitPageThroughTheRing) {
  Running r = start();
  ASSERT_TRUE(r.server);
  const int n = static_cast<int>(web::kFrameRingSize) + 20;
  for (int i = 0; i < n; ++i) offer(*r.server, support::ui("N0CALL", 0, "CQ", "frame " + std::to_string(i + 1)));
  ASSERT_TRUE(r.server->settle(kWait));
  EXPECT_EQ(r.server->stats().frames_shown, static_cast<uint64_t>(n)) << r.server->stats().frames_lost << " lost";

  auto all = get(r, "/api/frames");
  ASSERT_TRUE(all);
  const json a = json::parse(all->body);
  EXPECT_EQ(a["first"], 21);
  EXPECT_EQ(a["next"], n + 1);
  EXPECT_EQ(a["frames"].size(), web::kFrameRingSize);

  auto old = get(r, "/api/frames?since=5&limit=2");
  ASSERT_TRUE(old);
  const json o = json::parse(old->body);
  EXPECT_EQ(o["missed"], 16);  // 5 to 20 are gone
  ASSERT_EQ(o["frames"].size(), 2u);
  EXPECT_EQ(o["frames"][0]["seq"], 21);
  EXPECT_NE(o["frames"][1]["text"].get<std::string>().find("frame 22\n"), std::string::npos);
  EXPECT_EQ(o["next"], 23);
}

// The grid, totals and status line the web view shows are the T view's, cell for cell, for the
// same frames decoded with the same calibration file.
TEST(WebTelemetry, GridTotalsAndStatusAreTheTViews) {
  Running r = start();
  ASSERT_TRUE(r.server);
  const Bytes pairs = {0, 145, 1, 147, 2, 108, 0x23, 130, 0x26, 40, 0x27, 41, 0x2D, 90, 0x2E, 12, 79, 3, 120, 5};
  const Bytes frames[] = {
      support::tlm("DOVE", pairs),
      support::ui("DOVE", 1, "STATUS", "00 00 00 00 00 40 00 00 0D 00 02 00 00 00 00 00 00 00"),
      support::ui("DOVE", 1, "BCRXMT", "uptime is 265/07:48:59.  Resets: 1  Mode: A  Wdog: 9E  Chksum: OK"),
  };
  for (const Bytes& f : frames) offer(*r.server, f);
  ASSERT_TRUE(r.server->settle(kWait));

  // The T view's screen for the same frames.
  CalibrationDir cal(kExamples);
  ChannelTable* table = cal.load_calibration(kDove);
  ASSERT_NE(table, nullptr) << cal.failure();
  TextScreen screen;
  CurrentTotals totals;
  std::string status_line;
  for (const Bytes& f : frames) {
    FrameBuffer b;
    std::memcpy(b.bytes, f.data(), f.size());
    FrameText text;
    int info_ptr = -1;
    const FrameInfo info = format_frame(b, static_cast<int>(f.size()), text, info_ptr, 0);
    if (find_text(text, ">TLM") >= 0) decode_tlm_frame(b, static_cast<int>(f.size()), *table, totals, screen);
    if (find_text(text, ">STATUS") >= 0) {
      decode_status_frame(b, static_cast<int>(f.size()), info.info, kDove, text, screen);
      status_line = text.text;
    }
  }

  auto res = get(r, "/api/telemetry/DOVE");
  ASSERT_TRUE(res);
  const json t = json::parse(res->body);
  int shown = 0;
  for (const json& c : t["telemetry"]["channels"]) {
    const int ch = c["channel"];
    // The T view's rows end at 24: channels from 66 on share rows with the totals and status
    // lines, or fall past the screen; the web grid shows them all.
    if (ch >= 66) continue;
    std::string cell = screen.text_at(2 + ch / 3, 1 + 26 * (ch % 3), 25);
    cell.erase(cell.find_last_not_of(' ') + 1);
    EXPECT_EQ(c["cell"], cell) << "channel " << ch;
    shown += !cell.empty();
  }
  EXPECT_EQ(t["telemetry"]["channels"].size(), 9u);  // channel 120 is off the grid
  EXPECT_GE(shown, 7);
  std::string totals_row = screen.text_at(24, 10, 71);
  totals_row.erase(totals_row.find_last_not_of(' ') + 1);
  EXPECT_EQ(t["totals"]["text"], totals_row);
  EXPECT_EQ(t["status"]["text"], status_line);
  EXPECT_EQ(t["status"]["fields"].size(), 5u);  // DOVE's: TXA, TXB, TX Pwr, SbT, BCR
  EXPECT_EQ(t["uptime"]["text"], std::string("uptime is 265/07:48:59.  Resets: 1  Mode: A  Wdog: 9E  Chksum: OK").substr(0, 58));
  EXPECT_EQ(t["telemetry"]["time"], 1766311200000);
}

// As on the console: an edited file is read again when its satellite becomes current once more.
TEST(WebTelemetry, ACalibrationEditedMeanwhileCountsFromTheNextChange) {
  TempDir dir;
  ASSERT_TRUE(dir.write("WEBER", support::cal_line(0, "Weber", 0, 1, 0, "-")));
  ASSERT_TRUE(dir.write("DOVE", support::cal_line(0, "Volts", 0, 0.1, 0, "V")));
  // Without a watch the web view looks at a file at most once a second.
  if (!CalibrationDir(dir.path()).watching()) GTEST_SKIP() << "no inotify here";
  web::Options o;
  o.cal_dir = dir.path();
  Running r = start(o);
  ASSERT_TRUE(r.server);
  auto cell = [&] {
    auto res = get(r, "/api/telemetry/DOVE");
    if (!res) return std::string("no answer");
    const json t = json::parse(res->body);
    return t["telemetry"]["channels"].empty() ? std::string("none") : std::string(t["telemetry"]["channels"][0]["cell"]);
  };
  offer(*r.server, support::tlm("DOVE", {0, 120}));
  ASSERT_TRUE(r.server->settle(kWait));
  EXPECT_EQ(cell(), "Volts           12.000 V");
  ASSERT_TRUE(dir.write("DOVE", support::cal_line(0, "Volts", 0, 0.2, 0, "V")));
  offer(*r.server, support::tlm("DOVE", {0, 120}));
  ASSERT_TRUE(r.server->settle(kWait));
  EXPECT_EQ(cell(), "Volts           12.000 V");  // DOVE stayed current
  offer(*r.server, support::ui("WEBER", 1, "BCAST", "hello"));
  offer(*r.server, support::tlm("DOVE", {0, 120}));
  ASSERT_TRUE(r.server->settle(kWait));
  EXPECT_EQ(cell(), "Volts           24.000 V");
}

// Every bad request gets a 4xx with a short reason, and the server goes on.
TEST(WebRequests, BadOnesGetAShortReason) {
  TempDir dir;
  const std::string archive = dir.file("a.sqlite");
  {
    auto w = ArchiveWriter::open(archive);
    ArchivedFrame f;
    const Bytes raw = support::tlm("DOVE", {0, 145});
    start_archived_frame(f, ArchivedKind::telemetry, "DOVE", raw.data(), static_cast<int>(raw.size()),
                         1766311200000, true);
    add_channel_value(f, 0, "Box Temp", 145, true, 32.5f, "C");
    ASSERT_TRUE(w->submit(f));
    ASSERT_TRUE(w->flush(kWait));
  }
  web::Options o;
  o.archive = archive;
  Running r = start(o);
  ASSERT_TRUE(r.server);
  struct Row {
    std::string target;
    int status;
  };
  const Row rows[] = {
      {"/api/telemetry/NOPE", 404},                   // unknown satellite
      {"/api/telemetry/dove", 404},                   // names are as the satellites send them
      {"/api/telemetry/", 404},
      {"/api/channels/XX", 404},
      {"/api/series/NOPE/0", 404},
      {"/api/series/DOVE/256", 400},                  // no such channel number
      {"/api/series/DOVE/-1", 400},
      {"/api/series/DOVE/0x1", 400},
      {"/api/series/DOVE/99999999999999999999", 400},
      {"/api/series/DOVE/7", 404},                    // a channel the archive does not hold
      {"/api/series/DOVE/0?window=year", 400},        // bad window
      {"/api/series/DOVE/0?from=10&to=5", 400},       // bad ranges
      {"/api/series/DOVE/0?from=ten", 400},
      {"/api/series/DOVE/0?to=99999999999999999999", 400},
      {"/api/series/DOVE/0?window=all&from=0", 400},
      {"/api/frames?since=-1", 400},
      {"/api/frames?since=1e3", 400},
      {"/api/frames?limit=0", 400},
      {"/api/events?since=x", 400},
      {"/" + std::string(2000, 'a'), 414},            // long URLs
      {"/api/frames?since=" + std::string(1200, '1'), 414},
      {"/nothing", 404},
      {"/static/", 404},
      {"/static/monitor.html", 404},                  // pages are served at their own paths only
      {"/static/..%2fweb.h", 404},                    // no path reaches the file system
      {"/static/nothing.js", 404},
  };
  for (const Row& row : rows) {
    auto res = get(r, row.target);
    ASSERT_TRUE(res) << row.target;
    EXPECT_EQ(res->status, row.status) << row.target.substr(0, 80);
    EXPECT_FALSE(res->body.empty()) << row.target.substr(0, 80);
    EXPECT_LT(res->body.size(), 120u) << row.target.substr(0, 80);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // And the good ones still answer.
  auto series = get(r, "/api/series/DOVE/0?window=all");
  ASSERT_TRUE(series);
  EXPECT_EQ(series->status, 200);
  const json s = json::parse(series->body);
  EXPECT_EQ(s["name"], "Box Temp");
  ASSERT_EQ(s["points"].size(), 1u);
  EXPECT_EQ(s["points"][0][0], 1766311200000);
  EXPECT_DOUBLE_EQ(s["points"][0][1].get<double>(), 32.5);
  auto ranged = get(r, "/api/series/DOVE/0?from=0&to=1");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(json::parse(ranged->body)["points"].size(), 0u);
  for (const char* page : {"/", "/telemetry", "/chart", "/static/dygraph.min.js", "/static/common.js"}) {
    auto p = get(r, page);
    ASSERT_TRUE(p) << page;
    EXPECT_EQ(p->status, 200) << page;
    EXPECT_NE(p->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
}

TEST(WebRequests, OnlyGetAndHead) {
  Running r = start();
  ASSERT_TRUE(r.server);
  httplib::Client c(r.host, r.port);
  const httplib::Result results[] = {c.Post("/api/frames", "x", "text/plain"), c.Put("/", "x", "text/plain"),
                                     c.Delete("/api/frames"), c.Patch("/chart", "x", "text/plain"),
                                     c.Options("/")};
  for (const auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
  }
  auto head = c.Head("/api/station");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// Streams and connections over their bounds get 503 with Retry-After; under them, 200.
TEST(WebBounds, OverTheBoundIs503) {
  web::Options o;
  o.max_event_clients = 1;
  o.max_requests = 1;
  Running r = start(o);
  ASSERT_TRUE(r.server);

  // The one stream the server admits, held open.
  httplib::Client streamer(r.host, r.port);
  std::atomic<bool> streaming{false}, stop{false};
  std::thread t([&] {
    streamer.Get("/api/events", [&](const char*, std::size_t) {
      streaming = true;
      return !stop.load();
    });
  });
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!streaming && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(streaming);
  EXPECT_EQ(r.server->stats().event_clients, 1u);

  auto second = get(r, "/api/events");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->get_header_value("Retry-After"), "5");
  // The bound of streams is not the bound of requests (the refused client's connection may
  // still hold the one worker for a moment).
  int page = 0;
  for (int i = 0; i < 1000 && page != 200; ++i) {
    auto res = get(r, "/api/station");
    ASSERT_TRUE(res);
    page = res->status;
  }
  EXPECT_EQ(page, 200);

  // A client that connects and says nothing holds the one other connection; the next is refused.
  const int idle = connect_to(r);
  int status = 0;
  for (int i = 0; i < 1000 && status != 503; ++i) {
    auto res = get(r, "/api/station");
    ASSERT_TRUE(res);
    status = res->status;
  }
  EXPECT_EQ(status, 503);
  EXPECT_GE(r.server->stats().refused, 2u);
  ::close(idle);

  stop = true;
  offer(*r.server, support::ui("N0CALL", 0, "CQ", "wake the stream"));
  t.join();
}

// A client that stops reading is dropped once its socket stays full for the write timeout; the
// server keeps nothing for it but its place in the ring.
TEST(WebBounds, AClientThatStopsReadingIsDropped) {
  web::Options o;
  o.write_timeout = 200ms;
  Running r = start(o);
  ASSERT_TRUE(r.server);
  const int fd = connect_to(r, 4096);
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const std::string info(200, 'x');
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (r.server->stats().event_clients_dropped == 0 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100; ++i) offer(*r.server, support::ui("N0CALL", 0, "CQ", info));
    r.server->settle(kWait);
  }
  EXPECT_EQ(r.server->stats().event_clients_dropped, 1u);
  ::close(fd);
  const auto gone = std::chrono::steady_clock::now() + kWait;
  while (r.server->stats().event_clients != 0 && std::chrono::steady_clock::now() < gone) std::this_thread::yield();
  EXPECT_EQ(r.server->stats().event_clients, 0u);
}

// A client that reads gets every frame, in order, in batches, without a gap.
TEST(WebEvents, AReadingClientGetsEveryFrame) {
  Running r = start();
  ASSERT_TRUE(r.server);
  httplib::Client c(r.host, r.port);
  c.set_read_timeout(10, 0);
  std::mutex m;
  std::condition_variable cv;
  std::string stream;
  uint64_t last_id = 0;
  constexpr int kFrames = 1600;
  std::size_t scanned = 0;
  std::thread t([&] {
    c.Get("/api/events", [&](const char* data, std::size_t n) {
      std::lock_guard lk(m);
      stream.append(data, n);
      // Each whole event: a batch's id is the newest frame it holds.
      for (std::size_t end; (end = stream.find("\n\n", scanned)) != std::string::npos; scanned = end + 2) {
        if (stream.compare(scanned, 4, "id: ") == 0) last_id = std::stoull(stream.substr(scanned + 4));
      }
      cv.notify_all();
      return last_id < kFrames;
    });
  });
  // In chunks that fit the ring, each sent once the client has the one before.
  for (int sent = 0; sent < kFrames;) {
    for (int i = 0; i < 400; ++i, ++sent) offer(*r.server, support::ui("N0CALL", 0, "CQ", "n " + std::to_string(sent + 1)));
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return last_id >= static_cast<uint64_t>(sent); })) << last_id;
  }
  t.join();
  EXPECT_EQ(stream.find("event: gap"), std::string::npos);
  // Every number once, in order, across the batches.
  std::vector<int> seen;
  for (std::size_t at = 0; (at = stream.find("\"seq\":", at)) != std::string::npos; at += 6)
    seen.push_back(std::stoi(stream.substr(at + 6)));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFrames)) << stream.substr(0, 3000);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
}

}  // namespace
}  // namespace satcon

namespace satcon {
namespace {

// A directory as the collector gives it: one complete file on disk, one partial.
class FakeDirectory final : public PacsatDirectory {
 public:
  explicit FakeDirectory(std::string path) : path_(std::move(path)) {}
  void entries(std::vector<PacsatEntry>& out) const override {
    out.clear();
    PacsatEntry done;
    done.satellite = kPacsat;
    done.file_number = 0x2a;
    done.has_header = true;
    done.name = "<img src=x onerror=alert(1)>";
    done.ext = "\xe1";
    done.size = 9;
    done.state = PacsatState::complete;
    PacsatEntry part = done;
    part.file_number = 0x2b;
    part.name = "PART";
    part.state = PacsatState::partial;
    out = {done, part};
  }
  bool complete_file(int satellite, uint32_t number, std::string& path) const override {
    if (satellite != kPacsat || number != 0x2a) return false;
    path = path_;
    return true;
  }
  uint64_t generation() const override { return generation_; }
  uint64_t generation_ = 1;

 private:
  std::string path_;
};

TEST(WebDirectory, ListsTheFilesAndDownloadsOnlyCompleteOnesByNumber) {
  TempDir dir;
  const std::string body("\x00\x01<html>\xff", 9);
  ASSERT_TRUE(dir.write("2a.dl", body));
  Running r = start();
  ASSERT_TRUE(r.server);
  // A program without a collector has no directory.
  for (const char* target : {"/api/directory", "/api/files/PACSAT/2a"}) {
    auto res = get(r, target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << target;
  }
  FakeDirectory d(dir.file("2a.dl"));
  r.server->publish_directory(d);

  auto list = get(r, "/api/directory");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body.find_first_of("<>"), std::string::npos) << list->body;
  const json j = json::parse(list->body);
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["name"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(j["files"][0]["ext"], "\u00df");
  EXPECT_EQ(j["files"][0]["download"], "/api/files/PACSAT/2a");
  EXPECT_TRUE(j["files"][1]["download"].is_null());
  auto station = get(r, "/api/station");
  ASSERT_TRUE(station);
  EXPECT_NE(station->body.find("\"/directory\""), std::string::npos);

  auto file = get(r, "/api/files/PACSAT/2a");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, body);
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file->get_header_value("Content-Disposition"), "attachment; filename=\"PACSAT-2a.dl\"");
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");

  const std::pair<const char*, int> bad[] = {
      {"/api/files/PACSAT/2b", 404},         // partial
      {"/api/files/PACSAT/99", 404},         // not in the directory
      {"/api/files/DOVE/2a", 404},           // another satellite's numbers
      {"/api/files/NOPE/2a", 404},
      {"/api/files/PACSAT/zz", 400},
      {"/api/files/PACSAT/123456789", 400},
      {"/api/files/PACSAT/", 400},
      {"/api/files/PACSAT/..%2f2a.dl", 404},  // a number, never a path: no such route
  };
  for (const auto& [target, status] : bad) {
    auto res = get(r, target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, status) << target;
    EXPECT_FALSE(res->body.empty());
    EXPECT_LT(res->body.size(), 120u);
  }
}

}  // namespace
}  // namespace satcon

namespace satcon {
namespace {

TEST(WebPasses, TheNextPassesOfTheSatellitesWithAnOrbit) {
  {
    Running none = start();
    ASSERT_TRUE(none.server);
    auto res = get(none, "/api/passes");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  const std::string tle =
      "DOVE\n"
      "1 20440U 90005E   26354.43871202  .00000102  00000-0  54811-4 0  9997\n"
      "2 20440  98.0402  60.1184 0011211 205.7902 154.2703 14.33371094153989\n";
  const double now = static_cast<double>(std::time(nullptr));
  const orbit::SatelliteOrbits orbits = orbit::choose_orbits(orbit::read_tles(tle), now);
  ASSERT_TRUE(orbits.orbits[kDove].has_value());
  web::Options o;
  o.orbits = &orbits;
  o.station = {52.01, 4.35, 30};
  Running r = start(o);
  ASSERT_TRUE(r.server);
  auto res = get(r, "/api/passes");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json j = json::parse(res->body);
  ASSERT_EQ(j["satellites"].size(), 4u);
  EXPECT_FALSE(j["satellites"][kPacsat]["orbit"]);
  EXPECT_TRUE(j["satellites"][kPacsat]["passes"].empty());
  const json& dove = j["satellites"][kDove];
  EXPECT_EQ(dove["name"], "DOVE");
  ASSERT_FALSE(dove["passes"].empty());  // a polar orbit passes over 52 N several times a day
  const std::vector<orbit::Pass> want = orbit::next_passes(orbits, kDove, o.station, now, 4, 48);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(dove["passes"][0]["aos"], want[0].aos);
  for (const json& p : dove["passes"]) {
    EXPECT_LE(p["aos"].get<int64_t>(), p["max_time"].get<int64_t>());
    EXPECT_LE(p["max_time"].get<int64_t>(), p["los"].get<int64_t>());
    EXPECT_GT(p["max_elevation"].get<double>(), 0.0);
  }
  auto station = get(r, "/api/station");
  ASSERT_TRUE(station);
  EXPECT_NE(station->body.find("\"/passes\""), std::string::npos);
}

}  // namespace
}  // namespace satcon
