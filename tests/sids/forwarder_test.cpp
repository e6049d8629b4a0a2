// The forwarder against servers on 127.0.0.1: what is sent, in what order, and what survives.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "sids/sids.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/sids_server.h"
#include "support/threads.h"

namespace satcon::sids {
namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::DownPort;
using support::TestServer;

constexpr int64_t kT0 = 1797850562800;  // 2026-12-21T10:56:02.800Z

// A UI frame from src-ssid to TLM-0.
Bytes from(std::string_view src, int ssid, std::string_view info = "hi") { return support::ui(src, ssid, "TLM", info); }

// Upper-case hex, written apart from the code under test.
std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

std::string iso(int64_t ms) {
  char buf[kIsoTimeSize];
  format_timestamp(ms, buf);
  return buf;
}

std::string field(const support::Received& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<none>" : it->second;
}

// The timestamps of what a server received, in order: frame i is sent with time kT0 + i s.
std::vector<std::string> times(const std::vector<support::Received>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(field(r, "timestamp"));
  return out;
}

std::vector<std::string> expected_times(int first, int n) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(iso(kT0 + 1000 * i));
  return out;
}

// Waits on the forwarder's eventfd until `done` holds; false when `limit` passes first, so a
// change that does not wake the eventfd fails the test too.
bool wait_status(Forwarder& f, const std::function<bool(const Status&)>& done,
                 std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(f.status())) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{f.wakeup_fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers are on loopback; a proxy from the environment would stand in between.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }

  Config config(std::vector<std::string> urls) const {
    Config c;
    c.urls = std::move(urls);
    c.station = Station{"PE1ABC-7", 52.01, 4.35};
    c.version = "0.1.0";
    c.queue_path = dir_.file("queue.sqlite");
    c.backoff_base = 5ms;
    c.backoff_limit = 40ms;
    return c;
  }

  static std::unique_ptr<Forwarder> start(const Config& c) {
    Started<Forwarder> f = Forwarder::start(c);
    EXPECT_TRUE(f) << f.reason();
    return f.take();
  }

  // DOVE frame number i, sent with time kT0 + i s.
  static Offer offer(Forwarder& f, int i) {
    const Bytes frame = from("DOVE", 1, "frame " + std::to_string(i));
    return f.offer(frame.data(), frame.size(), kT0 + 1000 * i, true);
  }

  std::string log() const { return dir_.read("sids.log"); }

  support::TempDir dir_;
};

TEST_F(ForwarderTest, EachSatellitesFrameCarriesEveryField) {
  TestServer server;
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  const struct {
    const char* call;
    int ssid;
    const char* norad;
  } sats[] = {{"PACSAT", 11, "20439"}, {"DOVE", 1, "20440"}, {"WEBER", 0, "20441"}, {"LUSAT", 15, "20442"}};
  std::vector<Bytes> frames;
  for (const auto& s : sats) {
    // Bytes that KISS escapes and the formatter would change must arrive as received.
    frames.push_back(from(s.call, s.ssid, std::string_view("\x01\x0D\xC0\xDB\x00\xFF", 6)));
    EXPECT_EQ(f->offer(frames.back().data(), frames.back().size(), kT0 + 1000 * (int64_t)(frames.size() - 1),
                       frames.size() % 2 == 0),
              Offer::queued);
  }
  ASSERT_TRUE(server.wait_requests(4));
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 4 && s.waiting == 0; }));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = got[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/telemetry");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    const std::multimap<std::string, std::string> want{
        {"noradID", sats[i].norad},
        {"source", "PE1ABC-7"},
        {"timestamp", iso(kT0 + 1000 * static_cast<int64_t>(i))},
        {"frame", hex(frames[i])},
        {"locator", "longLat"},
        {"longitude", "4.35E"},
        {"latitude", "52.01N"},
        {"version", "0.1.0"},
    };
    EXPECT_EQ(r.fields, want) << sats[i].call;
  }
  const Status st = f->status();
  EXPECT_EQ(st.state, State::ok);
  EXPECT_EQ(st.refused, 0u);
}

TEST_F(ForwarderTest, OtherStationsFramesAreNotSent) {
  TestServer server;
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  const Bytes station = from("PE1ABC", 0, "DOVE PACSAT WEBER LUSAT");
  Bytes to_dove = from("PE1ABC", 0);
  for (std::size_t i = 0; i < 6; ++i) to_dove[i] = static_cast<uint8_t>("DOVE  "[i] << 1);
  EXPECT_EQ(f->offer(station.data(), station.size(), kT0, true), Offer::other_station);
  EXPECT_EQ(f->offer(to_dove.data(), to_dove.size(), kT0, true), Offer::other_station);
  const Bytes dove = from("DOVE", 1);
  EXPECT_EQ(f->offer(dove.data(), dove.size(), -1, true), Offer::unsendable);
  Bytes too_long = from("DOVE", 1, std::string(300, 'x'));
  EXPECT_EQ(f->offer(too_long.data(), too_long.size(), kT0, true), Offer::unsendable);
  // One frame that does go: it must be the only one the server sees.
  EXPECT_EQ(offer(*f, 7), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 1 && s.waiting == 0; }));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "frame"), hex(from("DOVE", 1, "frame 7")));
}

TEST_F(ForwarderTest, ServerDownAtStartGetsEveryFrameOnceInOrder) {
  DownPort down;
  std::optional<TestServer> server;  // outlives the forwarder, which holds a connection to it
  auto f = start(config({down.url()}));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(offer(*f, i), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.state == State::unreachable && s.waiting == 20; }));
  char text_now[kStatusTextSize];
  format_status(f->status(), text_now);
  EXPECT_STREQ(text_now, "SiDS 20 unreachable");

  down.release();
  server.emplace(down.port());
  ASSERT_EQ(server->port(), down.port());
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 20 && s.waiting == 0; }));
  EXPECT_EQ(times(server->received()), expected_times(0, 20));
  EXPECT_EQ(f->status().state, State::ok);
  // The log names the host and nothing else of the command line.
  EXPECT_NE(log().find("127.0.0.1 unreachable: "), std::string::npos) << log();
  EXPECT_EQ(log().find("/telemetry"), std::string::npos) << log();
}

// A frame with a recorded time waits once per server however often it is offered (a capture
// imported twice); a queue file made before that rule keeps its rows and takes it up.
TEST_F(ForwarderTest, AFrameWithARecordedTimeWaitsOncePerServer) {
  {
    // The table as it was, with nothing in it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("queue.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE sids_queue (id INTEGER PRIMARY KEY, server TEXT NOT NULL, norad_id INTEGER "
                           "NOT NULL, frame_ms INTEGER NOT NULL, time_recorded INTEGER NOT NULL, queued_ms INTEGER NOT "
                           "NULL, body TEXT NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  DownPort down, other;
  std::optional<TestServer> server;
  auto f = start(config({down.url(), other.url()}));
  ASSERT_NE(f, nullptr);
  for (int run = 0; run < 3; ++run)
    for (int i = 0; i < 5; ++i) ASSERT_EQ(offer(*f, i), Offer::queued);
  // Without a recorded time a frame is no duplicate: each is its own reception.
  const Bytes untimed = from("DOVE", 1, "frame 0");
  for (int run = 0; run < 2; ++run) ASSERT_EQ(f->offer(untimed.data(), untimed.size(), kT0, false), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.state == State::unreachable && s.waiting == 2 * 7; }))
      << f->status().waiting;

  down.release();
  server.emplace(down.port());
  ASSERT_TRUE(wait_status(*f, [&](const Status& s) { return s.sent == 7; }));
  EXPECT_EQ(server->received().size(), 7u);
}

TEST_F(ForwarderTest, ServerErrorsAndTooManyRequestsAreRetried) {
  TestServer server;
  server.answer({{500, "oops"}, {429, "slow down"}, {503, "later"}});
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_EQ(offer(*f, 1), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 2 && s.waiting == 0; }));
  // Frame 0 four times (three retried answers, then 200), and frame 1 only after it.
  EXPECT_EQ(times(server.received()), (std::vector<std::string>{iso(kT0), iso(kT0), iso(kT0), iso(kT0),
                                                                 iso(kT0 + 1000)}));
  EXPECT_EQ(f->status().refused, 0u);
  EXPECT_NE(log().find("127.0.0.1 answered HTTP 500; retrying"), std::string::npos) << log();
}

TEST_F(ForwarderTest, RefusalIsLoggedDroppedAndNextFrameSent) {
  TestServer server;
  // A long answer with line breaks: the log keeps a bounded, one-line start of it.
  server.answer({{400, "frame rejected:\r\nbad timestamp " + std::string(5000, 'x')}});
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_EQ(offer(*f, 1), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 1 && s.refused == 1 && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), expected_times(0, 2));
  EXPECT_EQ(f->status().state, State::ok);  // the later 200 clears the word

  const std::string l = log();
  const std::string want = "127.0.0.1 refused the frame of " + iso(kT0) +
                           " (NORAD 20440): HTTP 400: frame rejected:  bad timestamp xxx";
  EXPECT_NE(l.find(want), std::string::npos) << l;
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
  EXPECT_LT(l.size(), 400u);
  EXPECT_EQ(l.find("PE1ABC"), std::string::npos);
  EXPECT_EQ(l.find("/telemetry"), std::string::npos);

  // The frame is gone for good: a new start has nothing to send.
  EXPECT_TRUE(f->close(kCloseTimeout));
  auto again = start(config({server.url()}));
  EXPECT_TRUE(again->drain(10s));
  EXPECT_EQ(server.received().size(), 2u);
}

TEST_F(ForwarderTest, StatusTextNamesARefusal) {
  TestServer server;
  server.answer({{404, "no such endpoint"}});
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.refused == 1; }));
  char buf[kStatusTextSize];
  format_status(f->status(), buf);
  EXPECT_STREQ(buf, "SiDS 0 refused");
}

TEST_F(ForwarderTest, FramesWaitingWhenKilledArriveAtNextStart) {
  DownPort down;
  const Config c = config({down.url()});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Started<Forwarder> f = Forwarder::start(c);
    bool ok = static_cast<bool>(f);
    for (int i = 0; ok && i < 5; ++i) ok = offer(*f, i) == Offer::queued;
    // All on disk and the server tried once: the five wait.
    ok = ok && !f->drain(10s) && f->status().waiting == 5;
    const char byte = ok ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(byte, 'y') << "the child could not queue its frames";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);

  down.release();
  TestServer server(down.port());
  ASSERT_EQ(server.port(), down.port());
  auto f = start(c);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 5 && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), expected_times(0, 5));
}

TEST_F(ForwarderTest, StopPutsFramesStillInMemoryOnDisk) {
  DownPort down;
  const Config c = config({down.url()});
  {
    auto f = start(c);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(offer(*f, i), Offer::queued);
    EXPECT_TRUE(f->close(kCloseTimeout));  // at once: most are still in memory
  }
  down.release();
  TestServer server(down.port());
  ASSERT_EQ(server.port(), down.port());
  auto f = start(c);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 50 && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), expected_times(0, 50));
}

TEST_F(ForwarderTest, SlowServerDoesNotHoldUpTheCaller) {
  TestServer server;
  server.hold_next();  // answers the first request after 20 s, unless released
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_TRUE(server.wait_holding());
  // While the server sits on the request, the caller offers and asks for the status.
  EXPECT_EQ(offer(*f, 1), Offer::queued);
  const Status st = f->status();
  EXPECT_TRUE(server.holding()) << "offer() or status() waited for the server's answer";
  EXPECT_EQ(st.waiting, 2u);
  EXPECT_EQ(st.sent, 0u);
  server.release();
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 2 && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), expected_times(0, 2));
}

TEST_F(ForwarderTest, EachServerHasItsOwnQueue) {
  TestServer up;
  DownPort down;
  std::optional<TestServer> late;  // outlives the forwarder, which holds a connection to it
  auto f = start(config({up.url(), down.url()}));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(offer(*f, i), Offer::queued);
  // The server that answers gets all three while the other cannot be reached.
  ASSERT_TRUE(wait_status(*f, [](const Status& s) {
    return s.sent == 3 && s.waiting == 3 && s.state == State::unreachable;
  }));
  EXPECT_EQ(times(up.received()), expected_times(0, 3));

  down.release();
  late.emplace(down.port());
  ASSERT_EQ(late->port(), down.port());
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 6 && s.waiting == 0; }));
  EXPECT_EQ(times(late->received()), expected_times(0, 3));
  EXPECT_EQ(up.received().size(), 3u);
}

// Runs one statement on a connection of the test's own.
void sql(sqlite3* db, const char* statement) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << statement;
}

int64_t count_rows(sqlite3* db, const char* table) {
  sqlite3_stmt* st = nullptr;
  const std::string q = std::string("SELECT count(*) FROM ") + table;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

TEST_F(ForwarderTest, SharesTheFileWithAnotherWriter) {
  // Another program's tables in the same file, written through its own connection.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("queue.sqlite").c_str(), &other), SQLITE_OK);
  sql(other, "CREATE TABLE frames(n INTEGER); INSERT INTO frames VALUES (1)");

  TestServer server;
  Config c = config({server.url()});
  c.memory_frames = 2;
  auto f = start(c);
  ASSERT_NE(f, nullptr);

  // The other writer holds the file's write lock: nothing can be queued on disk, so nothing
  // may be sent, and memory holds only so much.
  sql(other, "BEGIN IMMEDIATE; INSERT INTO frames VALUES (2)");
  std::vector<std::string> queued;
  int lost = 0;
  for (int i = 0; i < 10; ++i) {
    const Offer o = offer(*f, i);
    if (o == Offer::queued) queued.push_back(iso(kT0 + 1000 * i));
    if (o == Offer::lost) lost++;
  }
  EXPECT_GE(lost, 8);  // two in memory at most
  EXPECT_EQ(static_cast<int>(queued.size()) + lost, 10);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.state == State::queue_error; }));
  EXPECT_TRUE(server.received().empty());
  char buf[kStatusTextSize];
  format_status(f->status(), buf);
  EXPECT_STREQ(buf, ("SiDS " + std::to_string(queued.size()) + " queue error").c_str());
  EXPECT_EQ(f->status().lost, static_cast<uint64_t>(lost));

  sql(other, "COMMIT");
  const uint64_t n = queued.size();
  ASSERT_TRUE(wait_status(*f, [n](const Status& s) { return s.sent == n && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), queued);
  EXPECT_EQ(f->status().state, State::ok);
  EXPECT_EQ(count_rows(other, "frames"), 2);
  EXPECT_EQ(count_rows(other, "sids_queue"), 0);
  EXPECT_NE(log().find("the SiDS queue cannot be written: database is locked; retrying\n"), std::string::npos) << log();
  EXPECT_NE(log().find("the SiDS queue works again\n"), std::string::npos) << log();
  sqlite3_close(other);
}

// A row the file refuses in the middle of a batch: the batch stays in memory, the log names the
// refusal itself (not the rollback's success after it), and the rows go once it is lifted.
TEST_F(ForwarderTest, AQueueThatRefusesARowLogsWhy) {
  TestServer server;
  {
    auto f = start(config({server.url()}));
    ASSERT_NE(f, nullptr);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("queue.sqlite").c_str(), &other), SQLITE_OK);
  sql(other, "CREATE TRIGGER refuse BEFORE INSERT ON sids_queue BEGIN SELECT RAISE(ABORT, 'no room here'); END");
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.state == State::queue_error; }));
  EXPECT_NE(log().find("the SiDS queue cannot be written: no room here; retrying\n"), std::string::npos) << log();
  EXPECT_EQ(count_rows(other, "sids_queue"), 0);
  sql(other, "DROP TRIGGER refuse");
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 1 && s.waiting == 0; }));
  EXPECT_EQ(times(server.received()), std::vector<std::string>{iso(kT0)});
  sqlite3_close(other);
}

// The sender blocks the main thread's signals itself (and so do the resolver threads curl may
// start from it): its caller has none blocked here.
TEST_F(ForwarderTest, TheSenderThreadLeavesSignalsToTheMainThread) {
  DownPort down;  // no server: no threads of its own to tell from the sender's
  const std::set<int> before = support::thread_ids();
  std::unique_ptr<Forwarder> f;
  {
    const support::SignalsUnblocked unblocked;
    f = start(config({down.url()}));
    ASSERT_NE(f, nullptr);
  }
  int started = 0;
  EXPECT_EQ(support::threads_taking_signals(before, started), 0);
  EXPECT_GE(started, 1);
  EXPECT_TRUE(f->close(kCloseTimeout));
}

TEST_F(ForwarderTest, ArchiveOpensAFileTheQueueMadeFirst) {
  TestServer server;
  auto f = start(config({server.url()}));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(offer(*f, 0), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 1; }));

  // The archive's writer on the same file, with its own connection.
  auto archive = ArchiveWriter::open(dir_.file("queue.sqlite"));
  ArchivedFrame a;
  a.time_ms = kT0;
  a.time_recorded = true;
  set_archive_text(a.satellite, "PACSAT");
  a.kind = ArchivedKind::status;
  const Bytes bytes = support::ax25("PACSAT", 11, "STATUS", 0, support::kUi, Bytes(21, 0));
  set_archived_bytes(a, bytes.data(), static_cast<int>(bytes.size()));
  add_status_value(a, "TXA", 1);
  ASSERT_TRUE(archive->submit(std::move(a)));
  EXPECT_TRUE(archive->flush(10s));
  const ArchiveState st = archive->state();
  EXPECT_TRUE(st.ok) << st.reason;
  EXPECT_EQ(st.frames_written, 1u);

  // And the queue goes on beside it.
  ASSERT_EQ(offer(*f, 1), Offer::queued);
  ASSERT_TRUE(wait_status(*f, [](const Status& s) { return s.sent == 2 && s.waiting == 0; }));
}

TEST_F(ForwarderTest, QueueFileThatCannotBeMadeIsOneLine) {
  TestServer server;
  Config c = config({server.url()});
  c.queue_path = dir_.file("missing/queue.sqlite");
  Started<Forwarder> f = Forwarder::start(c);
  EXPECT_FALSE(f);
  EXPECT_EQ(f.reason(), "cannot open the SiDS queue " + c.queue_path + ": unable to open database file");
}

TEST_F(ForwarderTest, BatchDecoderWaitsForRoomInsteadOfLosingFrames) {
  TestServer server;
  Config c = config({server.url()});
  c.memory_frames = 3;
  c.wait_when_full = true;
  auto f = start(c);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(offer(*f, i), Offer::queued) << i;
  EXPECT_TRUE(f->drain(20s));
  const Status st = f->status();
  EXPECT_EQ(st.sent, 200u);
  EXPECT_EQ(st.lost, 0u);
  EXPECT_EQ(times(server.received()), expected_times(0, 200));
}

}  // namespace
}  // namespace satcon::sids
