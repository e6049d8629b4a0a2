// The transmit path. Frames are small (a request is under 300 bytes) and rare (one per several
// seconds), so a timer that tries again stands in for polling the line for room.
#include "tnc/port.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kiss/kiss.h"

namespace satcon {

Transmitter::~Transmitter() {
  if (log_ != nullptr) std::fclose(log_);
}

bool Transmitter::open_log(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    error = "cannot open the transmit log " + path + ": " + std::strerror(errno) + " (check --tx-log)";
    return false;
  }
  if (log_ != nullptr) std::fclose(log_);
  log_ = f;
  return true;
}

bool Transmitter::send(const uint8_t* frame, int len) {
  if (len <= 0 || len > kMaxFrameLength || queue_.size() >= kMaxQueued) return false;
  Pending p;
  p.frame.assign(frame, frame + len);
  kiss_encode(frame, static_cast<std::size_t>(len), kKissData, p.kiss);
  queue_.push_back(std::move(p));
  if (queue_.size() == 1) next_try_ = clock_.steady_ms();
  return true;
}

int64_t Transmitter::due() const { return queue_.empty() ? -1 : next_try_; }

void Transmitter::pump() {
  const int64_t now = clock_.steady_ms();
  while (!queue_.empty()) {
    Pending& p = queue_.front();
    // Only a frame begun names its line: one not begun goes to whichever line is there.
    uint64_t line = p.written > 0 ? p.line : 0;
    int error = 0;
    const long n = port_.write_some(p.kiss.data() + p.written, p.kiss.size() - p.written, line, error);
    if (n < 0) {
      if (failure_.empty()) {
        ++failures_;
        failure_ = error == ENOTCONN ? "line down" : std::strerror(error);
        log(("not sent, will retry: " + failure_).c_str(), p.frame);
      }
      next_try_ = now + kRetryMs;
      return;
    }
    // A new line since the frame began: what went out went to a line that is gone.
    if (p.written > 0 && line != p.line) {
      p.written = 0;
      continue;
    }
    p.line = line;
    p.written += static_cast<std::size_t>(n);
    if (p.written < p.kiss.size()) {
      next_try_ = now + kFullRetryMs;
      return;
    }
    failure_.clear();
    ++sent_;
    log("sent", p.frame);
    if (written_.size() < kMaxQueued) written_.push_back(std::move(p.frame));
    queue_.pop_front();
    next_try_ = now;
  }
}

std::size_t Transmitter::withdraw(const char* why) {
  std::size_t n = 0;
  // A frame begun on the line stays: the rest of it follows, or it goes again whole.
  const std::size_t keep = !queue_.empty() && queue_.front().written > 0 ? 1 : 0;
  while (queue_.size() > keep) {
    log(why, queue_.back().frame);
    queue_.pop_back();
    ++n;
  }
  if (queue_.empty()) failure_.clear();
  return n;
}

bool Transmitter::take_written(std::vector<uint8_t>& frame) {
  if (written_.empty()) return false;
  frame = std::move(written_.front());
  written_.pop_front();
  return true;
}

void Transmitter::log(const char* what, const std::vector<uint8_t>& frame) {
  if (log_ == nullptr) return;
  const std::time_t t = clock_.now();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(log_, "%s UTC %s:", when, what);
  for (const uint8_t b : frame) std::fprintf(log_, " %02X", b);
  std::fputc('\n', log_);
  std::fflush(log_);
}

}  // namespace satcon
