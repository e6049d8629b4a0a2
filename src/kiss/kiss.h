// KISS framing: one AX.25 frame as a KISS reader delivers it (no KISS framing, no checksum), one
// deframer fed by pushing bytes, the capture-file reader around it, and the encoder. On the line
// a frame is FEND (C0h), a command byte, the data, FEND; a C0h in the data travels as FESC TFEND
// (DBh DCh) and a DBh as FESC TFESC (DBh DDh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace satcon {

// Room for a frame of up to 299 bytes plus the 0 that the formatter stores after it.
inline constexpr int kFrameBufferSize = 300;
inline constexpr int kMaxFrameLength = kFrameBufferSize - 1;
// Two addresses: anything shorter is not a frame and is skipped by both readers.
inline constexpr int kMinFrameLength = 14;

struct FrameBuffer {
  uint8_t bytes[kFrameBufferSize] = {};
};

// Copies a frame's `len` bytes (at most kFrameBufferSize) in 32- and 16-byte moves, the last
// one overlapping the one before: a memcpy of a length not known at compile time is built as
// `rep movs`, whose start costs more than moving a frame this short.
inline void copy_frame_bytes(uint8_t* dst, const uint8_t* src, int len) {
  if (len >= 32) {
    for (int i = 0; i + 32 < len; i += 32) std::memcpy(dst + i, src + i, 32);
    std::memcpy(dst + len - 32, src + len - 32, 32);
  } else if (len >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + len - 16, src + len - 16, 16);
  } else {
    for (int i = 0; i < len; ++i) dst[i] = src[i];
  }
}

inline constexpr uint8_t kFend = 0xC0;
inline constexpr uint8_t kFesc = 0xDB;
inline constexpr uint8_t kTfend = 0xDC;
inline constexpr uint8_t kTfesc = 0xDD;
// Command bytes: a data frame of KISS port 0, and a timestamp frame whose 8 data bytes are the
// milliseconds since 1970-01-01 00:00 UTC of the next data frame, big-endian.
inline constexpr uint8_t kKissData = 0x00;
inline constexpr uint8_t kKissTimestamp = 0x09;
inline constexpr int kKissTimestampBytes = 8;
// No frame time known.
inline constexpr int64_t kNoTime = -1;

// The byte-fed KISS state machine; the caller owns it and feeds it whatever bytes it has, from
// a line, a file or a pipe. Hunts for a FEND, skips repeated FENDs, takes the command byte and
// collects the body. Every FEND ends the frame before it and may open the next one, so frames
// that share a delimiter are all read. A frame of 14 to 299 data bytes is given; a shorter or
// longer one is dropped whole. A timestamp frame is never given: its time goes with the next
// data frame.
class KissDeframer {
 public:
  KissDeframer() = default;
  // It may point into itself (collect_into), so it is not copied.
  KissDeframer(const KissDeframer&) = delete;
  KissDeframer& operator=(const KissDeframer&) = delete;
  // Back to the start: hunting, no frame, no time, counting from 0, its own buffer.
  void reset();

  // Takes bytes from [p, p + n) up to the FEND that completes a data frame, or all of them.
  // Gives how many were taken; frame_len() then tells whether a frame completed.
  std::size_t feed(const uint8_t* p, std::size_t n);

  // The frame the last feed() completed: its length (14-299), or -1 when none did.
  int frame_len() const { return frame_len_; }
  // Its bytes, valid until the next feed(); the buffer may be changed in place (formatting).
  FrameBuffer& frame() { return *out_; }
  // Collects the frames into `target` from now on instead of a buffer of its own, which saves a
  // copy per frame for a reader that hands out frames into its caller's buffer. A frame in
  // progress moves along.
  void collect_into(FrameBuffer& target);
  // The time a timestamp frame gave it, in ms since 1970 UTC, or kNoTime.
  int64_t frame_time_ms() const { return frame_time_; }
  // Timestamp frames of 2^63 ms or more since the deframer was made: no real time, and past what
  // a signed count of milliseconds holds, so the frame after each is given none.
  uint64_t unreal_times() const { return unreal_times_; }

  // A frame has begun (its command byte is taken) and not ended: a line's deadline runs.
  bool in_frame() const { return state_ == State::body || state_ == State::escape; }
  // The frame in progress is lost (its deadline passed, the line broke): hunt for a FEND again.
  // A timestamp waiting for that frame goes with it.
  void abandon();

  // Bytes taken since the deframer was made.
  uint64_t position() const { return position_; }
  // A FEND has been seen that may open a frame, or a frame is in progress: a writer that puts
  // something before the next frame must hold the bytes from opener_at() on.
  bool opening() const { return state_ != State::hunt; }
  // Where the FEND that opens the frame in progress (or the next one) stands in the stream, and
  // whether that FEND was also the closing FEND of the frame before it.
  uint64_t opener_at() const { return open_at_; }
  bool opener_shared() const { return open_shared_; }
  // The same for the frame the last feed() completed.
  uint64_t frame_opener_at() const { return frame_open_at_; }
  bool frame_opener_shared() const { return frame_open_shared_; }

 private:
  enum class State : uint8_t { hunt, start, body, escape };
  void put(uint8_t b);
  void put_run(const uint8_t* p, std::size_t n);
  // At a FEND that ends the body: true when a data frame is given.
  bool finish(uint64_t fend_at);

  FrameBuffer buf_;
  FrameBuffer* out_ = &buf_;
  State state_ = State::hunt;
  uint8_t command_ = 0;
  bool oversized_ = false;
  int count_ = 0;
  int frame_len_ = -1;
  int64_t frame_time_ = kNoTime;
  int64_t pending_time_ = kNoTime;
  uint64_t unreal_times_ = 0;
  uint64_t position_ = 0;
  uint64_t open_at_ = 0;
  bool open_shared_ = false;
  uint64_t frame_open_at_ = 0;
  bool frame_open_shared_ = false;
};

// A raw capture file read through a buffer of its own.
class CaptureReader {
 public:
  CaptureReader() = default;
  // Over bytes in memory (tests, fuzzing, benchmarks); they must outlive the reader.
  CaptureReader(const uint8_t* data, std::size_t size);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Reads an open descriptor (a file, standard input, a pipe), which the reader then owns.
  bool open_fd(int fd);
  // Ends the reading; the read buffer is kept for the next open.
  void close();
  // True while a file or bytes in memory are being read.
  bool is_open() const;
  // True once the end was reached because a read failed; errno of that failure.
  int read_error() const { return read_error_; }
  // Bytes taken from the input so far.
  uint64_t position() const { return deframer_.position(); }

  // The next frame into `buffer`: its length (14 to 299), or -1 at the end of the input (a read
  // error ends it the same way; a frame cut off by the end is lost), or -1 when `stop` (when
  // set) answers true: it is asked before each block read, so a long stretch without a frame
  // cannot hold the caller for longer than one block takes.
  int next_frame(FrameBuffer& buffer);
  void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
  // The time the frame just given carried, or kNoTime.
  int64_t frame_time_ms() const { return deframer_.frame_time_ms(); }
  // The deframer's unreal_times() since the input was opened.
  uint64_t unreal_times() const { return deframer_.unreal_times(); }

 private:
  bool refill();

  int fd_ = -1;
  bool mem_mode_ = false;
  const uint8_t* data_ = nullptr;  // the bytes being read: the caller's, or buf_
  uint8_t* buf_ = nullptr;         // fd mode: read buffer, allocated once
  std::size_t pos_ = 0, end_ = 0;  // the unread bytes are data_[pos_, end_)
  bool eof_ = false;
  int read_error_ = 0;
  std::function<bool()> stop_;
  KissDeframer deframer_;
};

// The KISS form of `n` bytes with the command byte: FEND, command, the bytes escaped, FEND.
// `out` must hold kiss_encoded_max(n) bytes; gives the count written.
inline constexpr std::size_t kiss_encoded_max(std::size_t n) { return 2 * n + 3; }
std::size_t kiss_encode(const uint8_t* data, std::size_t n, uint8_t command, uint8_t* out);
// Appends the KISS form to a vector.
void kiss_encode(const uint8_t* data, std::size_t n, uint8_t command, std::vector<uint8_t>& out);
// A whole timestamp frame for `ms` into `out` (at most kiss_encoded_max(8) bytes); gives its length.
std::size_t kiss_encode_timestamp(int64_t ms, uint8_t* out);

}  // namespace satcon
