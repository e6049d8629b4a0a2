// The raw and text captures of D.
#include "console/captures.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace satcon {

bool Captures::open(const char* raw_name, const char* text_name) {
  close();
  raw_capture = std::fopen(raw_name, "ab");
  if (raw_capture == nullptr) return false;
  text_capture = std::fopen(text_name, "a");
  if (text_capture == nullptr) {
    const int err = errno;
    // Nothing was written to it; keeping it open until some later close helps no one.
    std::fclose(raw_capture);
    raw_capture = nullptr;
    errno = err;
    return false;
  }
  // Large buffers: the files are flushed at the end of each burst and every 100 ms anyway.
  std::setvbuf(raw_capture, nullptr, _IOFBF, 64 * 1024);
  std::setvbuf(text_capture, nullptr, _IOFBF, 64 * 1024);
  capture_on = true;
  failure_ = 0;
  dirty_ = false;
  return true;
}

void Captures::close() {
  if (capture_on) release_all();
  held_len_ = 0;
  hold_overflow_ = false;
  capture_on = false;
  // fclose flushes; a failure there is reported like any other write failure.
  if (raw_capture != nullptr && std::fclose(raw_capture) != 0 && failure_ == 0) failure_ = errno;
  if (text_capture != nullptr && std::fclose(text_capture) != 0 && failure_ == 0) failure_ = errno;
  raw_capture = nullptr;
  text_capture = nullptr;
  dirty_ = false;
}

void Captures::failed(int err) {
  if (failure_ == 0) failure_ = err != 0 ? err : EIO;
  // Closing may fail again on the same fault; the first reason is the one to show.
  close();
}

void Captures::write_raw(const uint8_t* p, std::size_t n) {
  if (!capture_on || n == 0) return;
  if (std::fwrite(p, 1, n, raw_capture) != n) return failed(errno);
  dirty_ = true;
}

void Captures::release_before(uint64_t at) {
  if (at <= held_from_) return;
  const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(at - held_from_, held_len_));
  write_raw(held_, k);
  std::memmove(held_, held_ + k, held_len_ - k);
  held_len_ -= k;
  held_from_ += k;
}

void Captures::release_all() { release_before(held_from_ + held_len_); }

void Captures::raw_bytes(const uint8_t* p, std::size_t n, const KissDeframer& d) {
  if (!capture_on || n == 0) return;
  if (!timestamps || clock == nullptr) return write_raw(p, n);

  const uint64_t end = d.position();
  if (held_len_ == 0) held_from_ = end - n;
  if (held_len_ + n > kHoldSize) {
    // No frame that can be given is this long: write it as it came, without a timestamp.
    release_all();
    write_raw(p, n);
    held_from_ = end;
    hold_overflow_ = true;
  } else {
    std::memcpy(held_ + held_len_, p, n);
    held_len_ += n;
  }
  // The timestamp goes right before the frame's opening FEND, or just after it where that FEND
  // also closed the frame before, so removing the timestamp frame gives back the bytes taken.
  auto insert_point = [](uint64_t opener, bool shared) { return shared ? opener + 1 : opener; };
  if (d.frame_len() >= 0) {
    if (!hold_overflow_) {
      release_before(insert_point(d.frame_opener_at(), d.frame_opener_shared()));
      uint8_t ts[kiss_encoded_max(kKissTimestampBytes)];
      write_raw(ts, kiss_encode_timestamp(clock->now_ms(), ts));
    }
    release_all();
    hold_overflow_ = false;
    return;
  }
  if (!d.opening()) {
    release_all();
    hold_overflow_ = false;
    return;
  }
  if (!d.in_frame()) hold_overflow_ = false;
  if (!hold_overflow_) release_before(insert_point(d.opener_at(), d.opener_shared()));
}

void Captures::append_text(const char* text, std::size_t n) {
  if (!capture_on || n == 0) return;
  if (std::fwrite(text, 1, n, text_capture) != n) return failed(errno);
  dirty_ = true;
}

void Captures::flush() {
  // Held bytes (a frame still arriving) stay held: their timestamp is not known yet.
  if (!capture_on || !dirty_) return;
  dirty_ = false;
  if (std::fflush(raw_capture) != 0) return failed(errno);
  if (std::fflush(text_capture) != 0) return failed(errno);
}

void Captures::flush_if_due(int64_t now_steady_ms) {
  if (!dirty_) {
    last_flush_ = now_steady_ms;
    return;
  }
  if (now_steady_ms - last_flush_ < kCaptureFlushMs) return;
  last_flush_ = now_steady_ms;
  flush();
}

int Captures::take_failure() {
  const int err = failure_;
  failure_ = 0;
  return err;
}

}  // namespace satcon
