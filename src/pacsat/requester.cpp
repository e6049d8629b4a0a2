#include "pacsat/pacsat.h"

#include <algorithm>

namespace satcon {

const char* request_answer_name(RequestRecord::Answer a) {
  switch (a) {
    case RequestRecord::Answer::sent: return "sent";
    case RequestRecord::Answer::ok: return "OK";
    case RequestRecord::Answer::queued: return "on the queue";
    case RequestRecord::Answer::served: return "served";
    case RequestRecord::Answer::refused: return "refused";
    case RequestRecord::Answer::unanswered: return "no answer";
    case RequestRecord::Answer::lost: return "line down";
  }
  return "?";
}

Requester::Requester(std::string station, RequesterOptions options) : station_(std::move(station)), opt_(options) {}

void Requester::heard(int satellite, int64_t now_ms) {
  if (satellite >= 0 && satellite < 4) heard_ms_[satellite] = now_ms;
}

void Requester::line(bool up, int64_t now_ms) {
  if (up == line_up_) return;
  line_up_ = up;
  if (up) {
    line_up_ms_ = now_ms;
    return;
  }
  // What was asked may never have reached the satellite, and its answer cannot reach us: the
  // wish goes back to the front, to be asked again on the new line.
  if (outstanding_) {
    const RequestWish w = current_;
    finish(RequestRecord::Answer::lost);
    wishes_.push_front(w);
  }
}

void Requester::finish(RequestRecord::Answer a, int code) {
  outstanding_ = false;
  on_queue_ = false;
  if (!history_.empty()) {
    history_.back().answer = a;
    history_.back().code = code;
  }
}

void Requester::response(int satellite, const PbResponse& r, int64_t now_ms) {
  if (!outstanding_ || satellite != current_.satellite) return;
  if (r.ok) {
    on_queue_ = true;
    outstanding_ms_ = now_ms;
    history_.back().answer = RequestRecord::Answer::ok;
    return;
  }
  if (pb_error_final(r.code) && current_.kind == RequestWish::Kind::file)
    refused_.insert({current_.satellite, current_.file_number});
  if (pb_error_final(r.code)) {
    // Nothing waiting for the same thing can fare better.
    const RequestWish w = current_;
    wishes_.erase(std::remove(wishes_.begin(), wishes_.end(), w), wishes_.end());
  }
  finish(RequestRecord::Answer::refused, r.code);
}

void Requester::pb_status(int satellite, const PbStatus& s, int64_t now_ms) {
  if (satellite < 0 || satellite >= 4) return;
  const bool listed = s.holds(station_.c_str());
  if (s.kind == PbStatus::Kind::full && !listed) full_until_ms_[satellite] = now_ms + opt_.full_backoff_ms;
  if (s.kind == PbStatus::Kind::shut) full_until_ms_[satellite] = now_ms + opt_.full_backoff_ms;
  if (!outstanding_ || satellite != current_.satellite) return;
  if (listed) {
    // On the queue: the OK may have been lost, the listing says as much.
    if (!on_queue_) outstanding_ms_ = now_ms;
    on_queue_ = true;
    history_.back().answer = RequestRecord::Answer::queued;
  } else if (on_queue_) {
    // Off the queue again: what was asked has been sent.
    finish(RequestRecord::Answer::served);
  }
}

bool Requester::want(const RequestWish& w) {
  if (w.kind == RequestWish::Kind::file && refused(w.satellite, w.file_number)) return false;
  if (std::find(wishes_.begin(), wishes_.end(), w) != wishes_.end()) return false;
  if (outstanding_ && current_ == w) return false;
  wishes_.push_back(w);
  return true;
}

bool Requester::heard_now(int satellite, int64_t now_ms) const {
  const int64_t h = heard_ms_[satellite];
  if (h < 0 || now_ms - h >= opt_.pass_end_ms) return false;
  // After the line came back the satellite must be heard on it first.
  return line_up_ms_ < 0 || h >= line_up_ms_;
}

bool Requester::next(int64_t now_ms, RequestWish& out) {
  if (!line_up_) return false;
  if (outstanding_) {
    const int64_t wait = on_queue_ ? opt_.queue_wait_ms : opt_.answer_wait_ms;
    if (now_ms - outstanding_ms_ < wait) return false;
    // Unheard, or left on the queue: asked again (within the interval below).
    const RequestWish w = current_;
    finish(RequestRecord::Answer::unanswered);
    wishes_.push_front(w);
  }
  auto allowed = [&](int sat) {
    if (sat < 0 || sat >= 4 || !heard_now(sat, now_ms)) return false;
    if (last_sent_ms_[sat] >= 0 && now_ms - last_sent_ms_[sat] < opt_.interval_ms) return false;
    return full_until_ms_[sat] < 0 || now_ms >= full_until_ms_[sat];
  };
  for (auto it = wishes_.begin(); it != wishes_.end(); ++it) {
    if (!allowed(it->satellite)) continue;
    out = *it;
    wishes_.erase(it);
    return true;
  }
  if (auto_) {
    for (int sat = 0; sat < 4; ++sat) {
      RequestWish w;
      if (allowed(sat) && auto_(sat, w)) {
        if (w.kind == RequestWish::Kind::file && refused(w.satellite, w.file_number)) continue;
        out = w;
        return true;
      }
    }
  }
  return false;
}

void Requester::sent(const RequestWish& w, int64_t now_ms) {
  current_ = w;
  outstanding_ = true;
  on_queue_ = false;
  outstanding_ms_ = now_ms;
  if (w.satellite >= 0 && w.satellite < 4) last_sent_ms_[w.satellite] = now_ms;
  history_.push_back({w, RequestRecord::Answer::sent, 0});
  if (history_.size() > kHistory) history_.pop_front();
}

int64_t Requester::due(int64_t now_ms) const {
  if (!line_up_) return -1;
  if (!outstanding_ && wishes_.empty() && !auto_) return -1;
  if (outstanding_) return outstanding_ms_ + (on_queue_ ? opt_.queue_wait_ms : opt_.answer_wait_ms);
  int64_t when = -1;
  for (int sat = 0; sat < 4; ++sat) {
    if (!heard_now(sat, now_ms)) continue;
    int64_t t = now_ms;
    if (last_sent_ms_[sat] >= 0) t = std::max(t, last_sent_ms_[sat] + opt_.interval_ms);
    if (full_until_ms_[sat] >= 0) t = std::max(t, full_until_ms_[sat]);
    if (when < 0 || t < when) when = t;
  }
  return when;
}

}  // namespace satcon
