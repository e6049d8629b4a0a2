// KISS deframing. On the line a frame is FEND (C0h), a command byte, the data, FEND; a C0h in
// the data travels as FESC TFEND (DBh DCh) and a DBh as FESC TFESC (DBh DDh). Consecutive FENDs
// are idle fill. The command byte (port number and command, 0 for data) is dropped unseen, so
// frames of other commands (such as 09h timestamps, 8 bytes) fall out as too short.
//
// Both readers follow the same steps: hunt for a FEND, skip the FENDs, drop the command byte,
// collect the body up to the closing FEND. A frame shorter than 14 bytes is skipped and its
// closing FEND opens the next frame; a frame that is given uses its closing FEND up, so the next
// read hunts again.
#include "tnc/kiss.h"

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

// Collects a frame's data bytes. A frame longer than FrameBuffer can take is read to its closing
// FEND but not stored past the buffer's end, and then skipped whole like a short one: a part of
// a frame would decode as a different frame, and treating it as a skipped frame (its closing
// FEND opens the next) keeps the frame behind it readable.
struct FrameCollector {
  uint8_t* out;
  int count = 0;
  bool oversized = false;

  void put(uint8_t b) {
    if (count < kMaxFrameLength) {
      out[count++] = b;
    } else {
      oversized = true;
    }
  }
  void put_run(const uint8_t* p, std::size_t n) {
    const std::size_t room = static_cast<std::size_t>(kMaxFrameLength - count);
    const std::size_t k = std::min(n, room);
    if (k > 0) std::memcpy(out + count, p, k);
    count += static_cast<int>(k);
    if (n > room) oversized = true;
  }
  bool keep() const { return !oversized && count >= kMinFrameLength; }
};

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

int rx_byte_before_deadline(PortFrameSource& src) {
  for (;;) {
    const std::time_t now = src.clock.now();
    if (now > src.frame_deadline) return -1;
    // A frame cut off where the line broke (a TCP peer or a device gone and back) is lost as one
    // that misses its deadline; otherwise the next frame's opening FEND would close it.
    if (src.port.take_line_break()) return -1;
    const int b = src.port.get_byte();
    if (b >= 0) {
      if (src.raw_capture != nullptr) std::fputc(b, src.raw_capture);
      return b;
    }
    // Block until a byte comes or the deadline may have passed. The clock counts whole seconds,
    // so while it reads before the deadline's second a full second cannot overshoot; within that
    // second the moment it ends is unknown, and shorter waits keep the overshoot small.
    src.port.wait(now < src.frame_deadline ? 1000 : 100);
  }
}

int kiss_read_port_frame(FrameBuffer& buffer, PortFrameSource& src) {
  // Every byte is taken through rx_byte_before_deadline, which checks the deadline first; that
  // is the deadline check of each step. Skipped frames do not renew it.
  src.frame_deadline = src.clock.now() + kFrameDeadlineSeconds;
  int b;
  do {
    b = rx_byte_before_deadline(src);
    if (b < 0) return -1;
  } while (b != kFend);

  for (;;) {
    do {
      b = rx_byte_before_deadline(src);
      if (b < 0) return -1;
    } while (b == kFend);
    // b is the command byte.
    FrameCollector frame{buffer.bytes};
    for (;;) {
      b = rx_byte_before_deadline(src);
      if (b < 0) return -1;
      if (b == kFend) break;
      if (b == kFesc) {
        // Taken without a FEND test: FESC and anything but TFEND or TFESC go together.
        b = rx_byte_before_deadline(src);
        if (b < 0) return -1;
        if (b == kTfend) frame.put(kFend);
        if (b == kTfesc) frame.put(kFesc);
        continue;
      }
      frame.put(static_cast<uint8_t>(b));
    }
    if (frame.keep()) return frame.count;
  }
}

CaptureReader::CaptureReader(const uint8_t* data, std::size_t size)
    : mem_mode_(true), data_(data), end_(size), eof_(true) {}

CaptureReader::~CaptureReader() {
  close();
  delete[] buf_;
}

bool CaptureReader::open(const char* path) {
  close();
  if (buf_ == nullptr) {
    buf_ = new (std::nothrow) uint8_t[kCaptureBufferSize];
    if (buf_ == nullptr) {
      errno = ENOMEM;
      return false;
    }
  }
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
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
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the replay as the end of the file does; retrying could read on forever.
    eof_ = true;
    return false;
  }
}

int CaptureReader::next_byte() {
  if (pos_ == end_ && !refill()) return -1;
  return data_[pos_++];
}

int kiss_read_file_frame(FrameBuffer& buffer, CaptureReader& file) {
  // Hunt.
  for (;;) {
    if (file.pos_ < file.end_) {
      const uint8_t* p = file.data_ + file.pos_;
      const void* fend = std::memchr(p, kFend, file.end_ - file.pos_);
      if (fend != nullptr) {
        file.pos_ = static_cast<std::size_t>(static_cast<const uint8_t*>(fend) - file.data_) + 1;
        break;
      }
    }
    if (!file.refill()) return -1;
  }

  for (;;) {
    int b;
    do {
      b = file.next_byte();
      if (b < 0) return -1;
    } while (b == kFend);
    // b is the command byte.
    FrameCollector frame{buffer.bytes};
    for (;;) {
      // Copy the run of plain data bytes up to the next FEND or FESC in one go.
      const uint8_t* p = file.data_ + file.pos_;
      const uint8_t* e = file.data_ + file.end_;
      const uint8_t* q = find_special(p, e);
      frame.put_run(p, static_cast<std::size_t>(q - p));
      if (q == e) {
        if (!file.refill()) return -1;
        continue;
      }
      file.pos_ = static_cast<std::size_t>(q - file.data_) + 1;
      if (*q == kFend) break;
      b = file.next_byte();
      if (b < 0) return -1;
      if (b == kTfend) frame.put(kFend);
      if (b == kTfesc) frame.put(kFesc);
    }
    if (frame.keep()) return frame.count;
  }
}

}  // namespace satcon
