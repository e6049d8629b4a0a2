// When to ask a PACSAT for what the station lacks: one request outstanding at a time, sent only
// while the satellite is heard, answered before the next (its OK or NO, then the station on the
// broadcast queue until it has been served), at most one a satellite in a settable interval,
// backing off while the queue is full, and never again for a file the satellite refused for good.
// No I/O and no clock of its own: every call says what time it is (steady ms).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "pacsat/pacsat.h"

namespace satcon {

struct RequesterOptions {
  int64_t interval_ms = 10000;      // at most one request a satellite in this long
  int64_t pass_end_ms = 60000;      // a satellite unheard this long: its pass is over, stop asking
  int64_t answer_wait_ms = 20000;   // no OK or NO in this long: the request was not heard
  int64_t queue_wait_ms = 120000;   // on the queue this long without being served: ask again
  int64_t full_backoff_ms = 60000;  // the queue full: ask again after this long
};

// What is to be asked for.
struct RequestWish {
  enum class Kind { directory, file } kind = Kind::directory;
  int satellite = 0;
  uint32_t file_number = 0;
  bool operator==(const RequestWish&) const = default;
};

// One request and what came of it, for the view.
struct RequestRecord {
  enum class Answer { sent, ok, queued, served, refused, unanswered, lost };
  RequestWish wish;
  Answer answer = Answer::sent;
  int code = 0;  // refused: the NO's code
};
// "sent", "OK", "on the queue", "served", "refused", "no answer", "line down".
const char* request_answer_name(RequestRecord::Answer a);

class Requester {
 public:
  // `station`: the station's callsign without SSID, as the satellite's answers name it.
  Requester(std::string station, RequesterOptions options = {});

  // A frame of `satellite` was heard.
  void heard(int satellite, int64_t now_ms);
  // The line went down (a request outstanding is lost and asked again once the line is back
  // and the satellite heard again) or came back.
  void line(bool up, int64_t now_ms);
  // An OK or NO addressed to the station.
  void response(int satellite, const PbResponse& r, int64_t now_ms);
  // A PB status frame.
  void pb_status(int satellite, const PbStatus& s, int64_t now_ms);

  // Asks for a file or the directory holes (the B view's R and A); a refused file is not asked
  // for again. False when it is not taken (refused before, or already waiting).
  bool want(const RequestWish& w);
  // Where wishes come from when none waits (--auto-fill): fills the wish for a satellite and
  // answers true, or false when there is nothing to ask.
  void set_auto_source(std::function<bool(int satellite, RequestWish&)> source) { auto_ = std::move(source); }

  // The request to send now, or false. The caller sends it and then calls sent().
  bool next(int64_t now_ms, RequestWish& out);
  void sent(const RequestWish& w, int64_t now_ms);
  // The steady time next() may next answer true, or -1 when only a frame or a call can change it.
  int64_t due(int64_t now_ms) const;

  bool refused(int satellite, uint32_t file_number) const { return refused_.count({satellite, file_number}) != 0; }
  bool outstanding() const { return outstanding_; }
  // The latest requests, newest last (at most kHistory).
  static constexpr std::size_t kHistory = 32;
  const std::deque<RequestRecord>& history() const { return history_; }

 private:
  bool heard_now(int satellite, int64_t now_ms) const;
  void finish(RequestRecord::Answer a, int code = 0);

  std::string station_;
  RequesterOptions opt_;
  std::function<bool(int, RequestWish&)> auto_;
  std::deque<RequestWish> wishes_;
  std::set<std::pair<int, uint32_t>> refused_;
  std::deque<RequestRecord> history_;
  int64_t heard_ms_[4] = {-1, -1, -1, -1};
  int64_t last_sent_ms_[4] = {-1, -1, -1, -1};
  int64_t full_until_ms_[4] = {-1, -1, -1, -1};
  bool line_up_ = true;
  int64_t line_up_ms_ = -1;       // when the line last came back
  bool outstanding_ = false;      // a request sent and not yet answered or served
  bool on_queue_ = false;         // its OK came (or the queue lists the station)
  int64_t outstanding_ms_ = 0;    // when it was sent, or when it went on the queue
  RequestWish current_;
};

}  // namespace satcon
