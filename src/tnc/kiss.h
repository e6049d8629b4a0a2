// KISS deframing: FEND (C0h) opens and closes frames, FESC (DBh) TFEND (DCh) stands for C0h,
// FESC TFESC (DDh) for DBh; the first byte after the opening FENDs is the command byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "tnc/clock.h"
#include "tnc/frame_buffer.h"
#include "tnc/port.h"

namespace satcon {

inline constexpr uint8_t kFend = 0xC0;
inline constexpr uint8_t kFesc = 0xDB;
inline constexpr uint8_t kTfend = 0xDC;
inline constexpr uint8_t kTfesc = 0xDD;
// A port frame read gives up this many seconds after it starts.
inline constexpr std::time_t kFrameDeadlineSeconds = 3;

// The port side of a frame read: where bytes come from, the clock of the deadline, and the raw
// capture (nullptr while capture is off) that gets every byte taken.
struct PortFrameSource {
  PortReader& port;
  Clock& clock;
  std::FILE* raw_capture = nullptr;
  std::time_t frame_deadline = 0;
};

// The next byte of the port, waiting for one, or -1 once the deadline has passed or where the
// line broke.
int rx_byte_before_deadline(PortFrameSource& src);
// One frame from the port into `buffer`: its length (14 to 299), or -1 when the deadline passes
// or the line breaks first.
int kiss_read_port_frame(FrameBuffer& buffer, PortFrameSource& src);

// A raw capture file read through a buffer of its own.
class CaptureReader {
 public:
  CaptureReader() = default;
  // Over bytes in memory (tests, fuzzing, benchmarks); they must outlive the reader.
  CaptureReader(const uint8_t* data, std::size_t size);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Opens a file for reading; false (errno set) when it cannot be opened.
  bool open(const char* path);
  // Ends the reading; the read buffer is kept for the next open().
  void close();
  // True while a file or bytes in memory are being read.
  bool is_open() const;

  struct State;  // internal

 private:
  friend int kiss_read_file_frame(FrameBuffer& buffer, CaptureReader& file);
  // Reads the next block of the file into buf_; false at its end or on a read error.
  bool refill();
  // The next byte, or -1 at the end.
  int next_byte();

  int fd_ = -1;
  bool mem_mode_ = false;
  const uint8_t* data_ = nullptr;  // the bytes being read: the caller's, or buf_
  uint8_t* buf_ = nullptr;         // file mode: read buffer, allocated once by open()
  std::size_t pos_ = 0, end_ = 0;  // the unread bytes are data_[pos_, end_)
  bool eof_ = false;
};

// One frame from a capture file: its length (14 to 299), or -1 at the end of the file (a read
// error ends it the same way).
int kiss_read_file_frame(FrameBuffer& buffer, CaptureReader& file);

}  // namespace satcon
