// When requests go out, on a clock the test sets: one outstanding, answers awaited, the rate,
// the queue's back-off, the end of a pass, refusals and a line that drops.
#include "pacsat/pacsat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace satcon {
namespace {

constexpr int kSat = 0;
RequestWish file(uint32_t n) { return {RequestWish::Kind::file, kSat, n}; }

PbStatus status(const char* dest, const char* text) {
  PbStatus s;
  EXPECT_TRUE(parse_pb_status(dest, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), s));
  return s;
}

TEST(Requester, NeverMoreThanOneRequestASatelliteInTheInterval) {
  for (const int64_t interval : {int64_t{10000}, int64_t{3000}}) {
    SCOPED_TRACE(interval);
    RequesterOptions o;
    o.interval_ms = interval;
    Requester r("G0ABC", o);
    // Always something to ask for, and every request refused at once for a passing reason.
    uint32_t n = 0;
    r.set_auto_source([&](int sat, RequestWish& w) {
      w = {RequestWish::Kind::file, sat, ++n};
      return true;
    });
    std::vector<int64_t> sent_at;
    for (int64_t t = 0; t <= 120000; t += 100) {
      r.heard(kSat, t);
      RequestWish w;
      if (r.next(t, w)) {
        r.sent(w, t);
        sent_at.push_back(t);
        r.response(kSat, {false, kPbTemporary}, t);
      }
    }
    ASSERT_GE(sent_at.size(), 2u);
    for (std::size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], interval);
    EXPECT_EQ(sent_at.size(), static_cast<std::size_t>(120000 / interval + 1));
  }
}

TEST(Requester, WaitsForTheAnswerAndTheQueueBeforeAskingAgain) {
  Requester r("G0ABC");
  r.heard(kSat, 0);
  ASSERT_TRUE(r.want(file(1)));
  ASSERT_TRUE(r.want(file(2)));
  EXPECT_FALSE(r.want(file(2)));  // already waiting
  RequestWish w;
  ASSERT_TRUE(r.next(0, w));
  EXPECT_EQ(w, file(1));
  r.sent(w, 0);
  r.heard(kSat, 15000);
  EXPECT_FALSE(r.next(15000, w));  // outstanding, though the interval has passed
  r.response(kSat, {true, 0}, 16000);
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::ok);
  r.pb_status(kSat, status("PBLIST", "PB: K1XYZ G0ABC"), 17000);
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::queued);
  r.heard(kSat, 30000);
  EXPECT_FALSE(r.next(30000, w));  // on the queue, being served
  r.pb_status(kSat, status("PBLIST", "PB Empty."), 31000);
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::served);
  EXPECT_FALSE(r.outstanding());
  ASSERT_TRUE(r.next(31000, w));
  EXPECT_EQ(w, file(2));

  // No answer at all: asked again once the wait is over.
  r.sent(w, 31000);
  r.heard(kSat, 50000);
  EXPECT_FALSE(r.next(50000, w));
  r.heard(kSat, 51000);
  ASSERT_TRUE(r.next(51000, w));
  EXPECT_EQ(w, file(2));
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::unanswered);
}

TEST(Requester, ARefusalTheProtocolNamesIsNotRepeated) {
  Requester r("G0ABC");
  r.set_auto_source([](int sat, RequestWish& w) {
    w = {RequestWish::Kind::file, sat, 7};
    return true;
  });
  r.heard(kSat, 0);
  RequestWish w;
  ASSERT_TRUE(r.next(0, w));
  r.sent(w, 0);
  r.response(kSat, {false, kPbNoSuchFile}, 1000);
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::refused);
  EXPECT_EQ(r.history().back().code, kPbNoSuchFile);
  EXPECT_TRUE(r.refused(kSat, 7));
  EXPECT_FALSE(r.want(file(7)));
  for (int64_t t = 1000; t < 100000; t += 1000) {
    r.heard(kSat, t);
    EXPECT_FALSE(r.next(t, w)) << t;
  }
  // Another station's answer changes nothing; a temporary refusal is asked again.
  ASSERT_TRUE(r.want(file(8)));
  ASSERT_TRUE(r.next(100000, w));
  r.sent(w, 100000);
  r.response(1, {false, kPbNoSuchFile}, 100500);  // another satellite's
  EXPECT_TRUE(r.outstanding());
  r.response(kSat, {false, kPbTemporary}, 101000);
  EXPECT_FALSE(r.refused(kSat, 8));
}

TEST(Requester, BacksOffWhileTheQueueIsFullAndStopsWhenThePassEnds) {
  Requester r("G0ABC");
  ASSERT_TRUE(r.want(file(1)));
  RequestWish w;
  EXPECT_FALSE(r.next(0, w));  // never heard
  r.heard(kSat, 0);
  r.pb_status(kSat, status("PBFULL", "PB: A1A B1B C1C"), 0);
  r.heard(kSat, 59000);
  EXPECT_FALSE(r.next(59000, w));
  EXPECT_EQ(r.due(59000), 60000);
  r.heard(kSat, 60000);
  ASSERT_TRUE(r.next(60000, w));
  r.sent(w, 60000);
  r.response(kSat, {false, kPbTemporary}, 60500);

  // Unheard for 60 s: the pass is over.
  ASSERT_TRUE(r.want(file(2)));
  EXPECT_FALSE(r.next(120000, w));  // last heard at 60 s
  EXPECT_EQ(r.due(120000), -1);
  r.heard(kSat, 500000);
  EXPECT_TRUE(r.next(500000, w));
}

TEST(Requester, ALineThatDropsLosesNothingAndAsksAgainOnceHeardOnTheNewLine) {
  Requester r("G0ABC");
  ASSERT_TRUE(r.want({RequestWish::Kind::directory, kSat, 0}));
  r.heard(kSat, 0);
  RequestWish w;
  ASSERT_TRUE(r.next(0, w));
  r.sent(w, 0);
  r.line(false, 1000);
  EXPECT_EQ(r.history().back().answer, RequestRecord::Answer::lost);
  EXPECT_FALSE(r.outstanding());
  r.heard(kSat, 20000);  // bytes from before the drop
  EXPECT_FALSE(r.next(20000, w));
  r.line(true, 21000);
  EXPECT_FALSE(r.next(21000, w));  // not heard on this line yet
  r.heard(kSat, 22000);
  ASSERT_TRUE(r.next(22000, w));
  EXPECT_EQ(w.kind, RequestWish::Kind::directory);
}

}  // namespace
}  // namespace satcon
