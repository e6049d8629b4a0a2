// Sharing the satellites' frames with the telemetry networks, as the console shows it.
#include "console/forwarding.h"

#include <cstdio>

namespace satcon {

namespace {

const char* state_words(sids::State s) {
  switch (s) {
    case sids::State::ok: return "sending";
    case sids::State::refused: return "a server refuses frames (see sids.log)";
    case sids::State::busy: return "a server is busy";
    case sids::State::unreachable: return "a server cannot be reached";
    case sids::State::queue_error: return "the queue file cannot be written";
  }
  return "";
}

char state_letter(sids::State s) {
  switch (s) {
    case sids::State::ok: return ' ';
    case sids::State::refused: return 'R';
    case sids::State::busy: return 'B';
    case sids::State::unreachable: return 'U';
    case sids::State::queue_error: return 'Q';
  }
  return '?';
}

}  // namespace

void Forwarding::offer(const uint8_t* raw, int len, int64_t time_ms, bool recorded) {
  if (forwarder_ == nullptr || len <= 0) return;
  // Frames of other stations are passed over by the forwarder itself.
  if (forwarder_->offer(raw, static_cast<std::size_t>(len), time_ms, recorded) == sids::Offer::unsendable) ++unsendable_;
}

void Forwarding::woken() {
  // Reading the status is what clears the descriptor; take_change reads it afresh.
  if (forwarder_ != nullptr) forwarder_->status();
  dirty_ = true;
}

bool Forwarding::take_change(char (&indicator)[3], std::string& line) {
  if (forwarder_ == nullptr || !dirty_) return false;
  dirty_ = false;
  const sids::Status st = forwarder_->status();
  const uint64_t w = st.waiting;
  if (st.state == sids::State::ok) {
    if (w == 0) {
      std::snprintf(indicator, sizeof indicator, "  ");
    } else if (w < 100) {
      std::snprintf(indicator, sizeof indicator, "%2u", static_cast<unsigned>(w));
    } else {
      std::snprintf(indicator, sizeof indicator, "9+");
    }
  } else {
    indicator[0] = state_letter(st.state);
    indicator[1] = w < 10 ? static_cast<char>('0' + w) : '+';
    indicator[2] = '\0';
  }
  line.clear();
  if (st.state != shown_state_) {
    char status[sids::kStatusTextSize];
    sids::format_status(st, status);
    line = std::string(status) + ": " + state_words(st.state);
    shown_state_ = st.state;
  }
  return true;
}

}  // namespace satcon
