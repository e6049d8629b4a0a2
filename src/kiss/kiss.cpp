// KISS deframing and encoding.
//
// The deframer is one state machine for every source: hunt for a FEND, skip the FENDs that
// follow (idle fill), take the command byte, collect the body up to the next FEND. Runs of plain
// data are found with a vector scan and copied in one go, so a capture file deframes at close to
// memory speed and a line's burst costs no per-byte call.
//
// Every FEND ends what came before it: a FESC directly before a FEND is dropped (the FEND is not
// escaped away), and the closing FEND of every frame, given or not, can open the next, so
// senders that share one FEND between frames lose nothing. A frame of fewer than 14 bytes cannot
// hold two addresses and is dropped; one longer than FrameBuffer takes is read to its FEND and
// dropped whole, since a part of it would decode as a different frame.
#include "kiss/kiss.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace satcon {

namespace {

constexpr std::size_t kCaptureBufferSize = 256 * 1024;

// The first FEND or FESC in [p, e), or e.
inline const uint8_t* find_special(const uint8_t* p, const uint8_t* e) {
#if defined(__SSE2__)
  const __m128i fend = _mm_set1_epi8(static_cast<char>(kFend));
  const __m128i fesc = _mm_set1_epi8(static_cast<char>(kFesc));
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, fend), _mm_cmpeq_epi8(v, fesc)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < e && *p != kFend && *p != kFesc) ++p;
  return p;
}

}  // namespace

void KissDeframer::reset() {
  out_ = &buf_;
  state_ = State::hunt;
  command_ = 0;
  oversized_ = false;
  count_ = 0;
  frame_len_ = -1;
  frame_time_ = pending_time_ = kNoTime;
  unreal_times_ = 0;
  position_ = open_at_ = frame_open_at_ = 0;
  open_shared_ = frame_open_shared_ = false;
}

void KissDeframer::collect_into(FrameBuffer& target) {
  if (&target == out_) return;
  if (in_frame() && count_ > 0) std::memcpy(target.bytes, out_->bytes, static_cast<std::size_t>(count_));
  out_ = &target;
}

void KissDeframer::put(uint8_t b) {
  if (count_ < kMaxFrameLength) {
    out_->bytes[count_++] = b;
  } else {
    oversized_ = true;
  }
}

void KissDeframer::put_run(const uint8_t* p, std::size_t n) {
  const std::size_t room = static_cast<std::size_t>(kMaxFrameLength - count_);
  const std::size_t k = std::min(n, room);
  if (k > 0) std::memcpy(out_->bytes + count_, p, k);
  count_ += static_cast<int>(k);
  if (n > room) oversized_ = true;
}

bool KissDeframer::finish(uint64_t fend_at) {
  frame_open_at_ = open_at_;
  frame_open_shared_ = open_shared_;
  state_ = State::start;
  open_at_ = fend_at;
  open_shared_ = true;
  if (command_ == kKissTimestamp && count_ == kKissTimestampBytes && !oversized_) {
    uint64_t ms = 0;
    for (int i = 0; i < kKissTimestampBytes; ++i) ms = (ms << 8) | out_->bytes[i];
    // A time past what the signed milliseconds hold is no time at all (and counted).
    pending_time_ = ms <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(ms) : kNoTime;
    if (pending_time_ == kNoTime) ++unreal_times_;
    return false;
  }
  const int64_t time = pending_time_;
  // A timestamp belongs to the frame right after it, given or dropped.
  pending_time_ = kNoTime;
  if (oversized_ || count_ < kMinFrameLength) return false;
  frame_len_ = count_;
  frame_time_ = time;
  return true;
}

void KissDeframer::abandon() {
  state_ = State::hunt;
  pending_time_ = kNoTime;
}

std::size_t KissDeframer::feed(const uint8_t* p, std::size_t n) {
  frame_len_ = -1;
  frame_time_ = kNoTime;
  const uint8_t* s = p;
  const uint8_t* const e = p + n;
  // Stream position of q.
  auto at = [&](const uint8_t* q) { return position_ + static_cast<uint64_t>(q - p); };
  // Gives the count taken once a frame is given at the FEND just before s.
  auto given = [&] {
    position_ += static_cast<uint64_t>(s - p);
    return static_cast<std::size_t>(s - p);
  };
  while (s < e) {
    switch (state_) {
      case State::hunt: {
        const void* f = std::memchr(s, kFend, static_cast<std::size_t>(e - s));
        if (f == nullptr) {
          s = e;
          continue;
        }
        s = static_cast<const uint8_t*>(f);
        open_at_ = at(s);
        open_shared_ = false;
        ++s;
        state_ = State::start;
        continue;
      }
      case State::start:
        // Idle fill: the latest FEND is the one that opens the frame.
        while (s < e && *s == kFend) {
          open_at_ = at(s);
          open_shared_ = false;
          ++s;
        }
        if (s == e) continue;
        command_ = *s++;
        count_ = 0;
        oversized_ = false;
        state_ = State::body;
        [[fallthrough]];
      case State::body: {
        const uint8_t* q = find_special(s, e);
        put_run(s, static_cast<std::size_t>(q - s));
        s = q;
        if (s == e) continue;
        const uint8_t b = *s++;
        if (b == kFesc) {
          state_ = State::escape;
          continue;
        }
        if (finish(at(s - 1))) return given();
        continue;
      }
      case State::escape: {
        const uint8_t b = *s++;
        if (b == kFend) {
          // A FEND is never escaped away: the dangling FESC is dropped and the frame ends here.
          if (finish(at(s - 1))) return given();
          continue;
        }
        // Anything but TFEND or TFESC goes together with its FESC.
        if (b == kTfend) put(kFend);
        if (b == kTfesc) put(kFesc);
        state_ = State::body;
        continue;
      }
    }
  }
  position_ += n;
  return n;
}

CaptureReader::CaptureReader(const uint8_t* data, std::size_t size)
    : mem_mode_(true), data_(data), end_(size), eof_(true) {}

CaptureReader::~CaptureReader() {
  close();
  delete[] buf_;
}

bool CaptureReader::open_fd(int fd) {
  close();
  if (buf_ == nullptr) {
    buf_ = new (std::nothrow) uint8_t[kCaptureBufferSize];
    if (buf_ == nullptr) {
      ::close(fd);
      errno = ENOMEM;
      return false;
    }
  }
  fd_ = fd;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  data_ = buf_;
  return true;
}

void CaptureReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mem_mode_ = false;
  data_ = nullptr;
  pos_ = end_ = 0;
  eof_ = false;
  read_error_ = 0;
  deframer_.reset();
}

bool CaptureReader::is_open() const { return fd_ >= 0 || mem_mode_; }

bool CaptureReader::refill() {
  pos_ = end_ = 0;
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, kCaptureBufferSize);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    // A signal that is to end the reading (stop) ends a read that waits on a pipe.
    if (n < 0 && errno == EINTR) {
      if (stop_ && stop_()) return false;
      continue;
    }
    // A read error ends the input as its end does; retrying could read on forever.
    if (n < 0) read_error_ = errno;
    eof_ = true;
    return false;
  }
}

int CaptureReader::next_frame(FrameBuffer& buffer) {
  deframer_.collect_into(buffer);
  for (;;) {
    if (pos_ == end_ && ((stop_ && stop_()) || !refill())) return -1;
    pos_ += deframer_.feed(data_ + pos_, end_ - pos_);
    if (const int len = deframer_.frame_len(); len >= 0) return len;
  }
}

std::size_t kiss_encode(const uint8_t* data, std::size_t n, uint8_t command, uint8_t* out) {
  uint8_t* o = out;
  *o++ = kFend;
  *o++ = command;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (b == kFend) {
      *o++ = kFesc;
      *o++ = kTfend;
    } else if (b == kFesc) {
      *o++ = kFesc;
      *o++ = kTfesc;
    } else {
      *o++ = b;
    }
  }
  *o++ = kFend;
  return static_cast<std::size_t>(o - out);
}

void kiss_encode(const uint8_t* data, std::size_t n, uint8_t command, std::vector<uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + kiss_encoded_max(n));
  out.resize(at + kiss_encode(data, n, command, out.data() + at));
}

std::size_t kiss_encode_timestamp(int64_t ms, uint8_t* out) {
  uint8_t be[kKissTimestampBytes];
  const uint64_t v = static_cast<uint64_t>(ms);
  for (int i = 0; i < kKissTimestampBytes; ++i) be[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return kiss_encode(be, sizeof be, kKissTimestamp, out);
}

}  // namespace satcon
