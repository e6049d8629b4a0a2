// A TNC's port and its lines: the serial settings string and its init byte, the KISS TCP
// endpoint (name resolution and connecting), the receive ring between the line's reader thread
// and the main thread, the port itself and what the receive path asks of it, frames taken from
// the port's ring (to the raw capture and the deframer, the frame deadline kept against a clock),
// and the transmit path, which writes the console's AX.25 frames to the line as KISS data frames
// from the event loop, as the line takes them, so the receive path never waits on a transmission.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <netdb.h>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "kiss/kiss.h"
#include "worker/worker.h"

namespace satcon {

// Room for 15 characters and a terminator.
inline constexpr std::size_t kComSettingsSize = 16;

// The decoded settings; each code is the position of its entry in the settings tables.
struct ComSettings {
  int port_index = 0;   // 0 = COM1 ... 7 = COM8
  int baud_code = 0;    // 0 = 110 ... 7 = 9600
  int parity_code = 0;  // 0 = N, 1 = O, 3 = E
  int word_code = 0;    // 2 = 7 bits, 3 = 8 bits
  int stop_code = 0;    // 0 = 1 stop bit, 1 = 2
  unsigned init_byte = 0;
  char baud_chars[2] = {};
  char parity_char = 0, word_char = 0, stop_char = 0;
};

// Upper-cases `settings` in place and checks it. Returns nullptr and fills `out` when it is
// good, else the message that ends the program ("No colon after COMn", ...).
const char* check_com_settings(char* settings, ComSettings& out);

// Writes the summary line "     COM%d:%c%c,%c,%c,%c = %x\n" into `buf` (bounded); returns its length.
int format_settings_summary(const ComSettings& s, char* buf, std::size_t size);

// Bits per second for a baud code (110 ... 9600), 0 for a code outside 0-7.
int baud_rate_for_code(int baud_code);

class RxRing {
 public:
  static constexpr std::size_t kSize = 4096;
  // Both indexes wrap from kSize - 1 to 0 and head == tail means empty, so one slot stays free.
  static constexpr std::size_t kCapacity = kSize - 1;

  // Reader thread: stores what fits and gives how many; the buffered bytes are never overrun.
  std::size_t push(const uint8_t* data, std::size_t n);
  // Main thread: takes up to `max` bytes into `out`; gives how many (0 when empty).
  std::size_t pop(uint8_t* out, std::size_t max);
  bool empty() const;
  // Bytes buffered; exact for either side's own view, an upper bound for the writer.
  std::size_t size() const;

 private:
  uint8_t buffer_[kSize] = {};
  std::atomic<uint16_t> head_{0};
  std::atomic<uint16_t> tail_{0};
};

// The port a KISS TCP endpoint uses when none is given.
inline constexpr const char* kDefaultKissTcpService = "8001";

// Splits a --kiss-tcp argument, "HOST:PORT", "HOST", "[v6addr]:PORT" or "[v6addr]", into host
// and port (default 8001); false with one line in `error` when it is malformed or the port is
// not a number in 1-65535.
bool parse_kiss_tcp_endpoint(const std::string& arg, std::string& host, std::string& service,
                             std::string& error);

// Resolves host and port; null with one line in `error`. Free with freeaddrinfo.
addrinfo* resolve_kiss_tcp(const std::string& host, const std::string& service, std::string& error);

// A connected socket to the first address that answers within the connect timeout, with
// keepalive on; -1 when none answers or `stop_fd` polls readable meanwhile.
int connect_kiss_tcp(const addrinfo* addresses, int stop_fd);

// A frame read from a line is given up this long after it began, at the least.
inline constexpr int kFrameDeadlineDefaultMs = 3000;

// What the receive path needs of a port. The real one is a Port; tests plug in scripted bytes.
class PortReader {
 public:
  virtual ~PortReader() = default;
  // True when the ring holds at least one byte. Answering false also clears the wakeup, so a
  // caller that then waits on wakeup_fd() sleeps until the reader pushes again; bytes pushed
  // while the caller is busy (since it last found the ring empty) do not wake it again.
  virtual bool has_data() = 0;
  // Takes up to `max` bytes from the ring (0 when it is empty). A run never reaches past the
  // point where the line broke, so take_line_break() can tell the caller between two runs.
  virtual std::size_t take(uint8_t* out, std::size_t max) = 0;
  // A descriptor that polls readable when bytes may have arrived or the link state changed,
  // or -1 when there is none.
  virtual int wakeup_fd() const { return -1; }
  // False while the line is gone and being reopened or reconnected.
  virtual bool link_up() const { return true; }
  // True once when every byte that came before a drop of the line has been taken: the frame
  // being read then is cut off and lost.
  virtual bool take_line_break() { return false; }
  // How long a frame may take on this line before it is given up: at least 3 s, longer where
  // the line's speed needs it for the longest frame.
  virtual int frame_deadline_ms() const;
  // The transmit path: writes what the line takes now of [p, p + n) without waiting. Gives the
  // bytes written (0 when the line has no room); -1 with `error` (an errno value) when the line
  // is down or the write failed. `line` names the line: it changes when the line is opened or
  // connected again. When `line` is given (not 0) and the line is no longer that one, nothing is
  // written and `line` becomes the new one, so a frame cut off by a drop is sent again whole.
  virtual long write_some(const uint8_t* p, std::size_t n, uint64_t& line, int& error);
};

// Long enough for a port's reader to end: it polls the stop at every wait.
inline constexpr std::chrono::milliseconds kPortCloseTimeout{1000};

// Where a port's bytes come from.
struct PortSpec {
  enum class Kind { none, serial, tcp };
  Kind kind = Kind::none;
  std::string device;  // serial: a tty or pseudo-terminal path
  std::string host;    // tcp: name or address
  std::string service; // tcp: port number as text
  ComSettings line;    // serial line settings; their baud rate also sets the frame deadline
};

// The deadline for the longest frame (299 bytes, each escaped: 598 bytes plus framing) at the
// settings' speed, with half as much again for margin, and never under 3 s.
int frame_deadline_ms_for(const ComSettings& line);

// An open port: one reader thread moving bytes from the line into its ring.
class Port final : public PortReader {
 public:
  // close() without a limit.
  ~Port() override;
  // Opens the line and starts the reader. A serial device that cannot be opened or is not a
  // tty fails with one clear line as the reason; a TCP endpoint that cannot be resolved fails
  // likewise, while one that does not answer yet is retried in the background.
  static Started<Port> open(const PortSpec& spec);
  // Stops the reader, waiting at most `timeout` for it, and closes the line once it has ended;
  // true when it has.
  bool close(std::chrono::milliseconds timeout);

  bool has_data() override;
  std::size_t take(uint8_t* out, std::size_t max) override;
  int wakeup_fd() const override;
  bool link_up() const override;
  bool take_line_break() override;
  int frame_deadline_ms() const override;
  long write_some(const uint8_t* p, std::size_t n, uint64_t& line, int& error) override;

  struct Impl;

 private:
  explicit Port(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port read on the caller's own thread: no reader thread and no ring. take() reads the line
// itself, and a line that goes away is opened again when the caller calls retry(). For a
// program with no screen to keep alive while bytes come (satcon-decode): one read, deframe,
// format and write loop.
class InlinePort final : public PortReader {
 public:
  ~InlinePort() override;
  InlinePort(const InlinePort&) = delete;
  InlinePort& operator=(const InlinePort&) = delete;
  // As Port::open: a serial line is opened now and fails at once; a TCP endpoint is resolved
  // now and connected by the first retry(), due at once.
  static std::unique_ptr<InlinePort> open(const PortSpec& spec, Clock& clock, std::string& error);

  // True until a read finds the line empty (or shorter than asked); then false until the
  // caller has seen wakeup_fd() readable and said so with readable().
  bool has_data() override;
  // Reads up to `max` bytes from the line. A line that went away is closed, and the break is
  // told once by take_line_break().
  std::size_t take(uint8_t* out, std::size_t max) override;
  // The line itself, or -1 while it is down.
  int wakeup_fd() const override { return fd_; }
  bool link_up() const override { return fd_ >= 0; }
  bool take_line_break() override;
  int frame_deadline_ms() const override { return deadline_ms_; }

  // The caller saw wakeup_fd() readable (or hung up).
  void readable() { readable_ = true; }
  // While the line is down: the steady-clock time (ms) of the next try, or -1 for none (a
  // pseudo-terminal that cannot come back).
  int64_t retry_at() const { return fd_ < 0 ? retry_at_ : -1; }
  // Opens or connects the line again; a connect gives up early when `stop_fd` (when not -1)
  // polls readable. A failure sets the next try further off.
  void retry(int stop_fd);

 private:
  InlinePort(const PortSpec& spec, Clock& clock);
  void line_gone();

  PortSpec spec_;
  Clock& clock_;
  addrinfo* addresses_ = nullptr;
  int fd_ = -1;
  int deadline_ms_ = kFrameDeadlineDefaultMs;
  bool readable_ = true;
  bool broke_ = false;
  bool may_return_ = true;
  int backoff_ms_;
  int64_t retry_at_ = -1;
};

// Where the bytes taken from a line go besides the deframer: the raw capture.
class RawSink {
 public:
  virtual ~RawSink() = default;
  // `n` bytes taken from the line, in order, just after `deframer` has taken them; when they
  // completed a frame, deframer.frame_len() says so.
  virtual void raw_bytes(const uint8_t* p, std::size_t n, const KissDeframer& deframer) = 0;
};

class LineFrames {
 public:
  LineFrames(PortReader& port, Clock& clock) : port_(port), clock_(clock) {}
  LineFrames(const LineFrames&) = delete;
  LineFrames& operator=(const LineFrames&) = delete;

  // The next complete frame from what the port holds: its length, with the frame in
  // deframer().frame(); or -1 once every byte waiting has been taken and no frame completed.
  // Every byte taken goes to `raw` (when not null) as it is deframed. With `take` false only
  // the bytes already taken are deframed (a caller holding the line back), and -1 comes once
  // they are used up.
  int next(RawSink* raw = nullptr, bool take = true);
  KissDeframer& deframer() { return deframer_; }
  // True while bytes taken from the ring are not deframed yet (a frame completed before them).
  bool has_pending() const { return pos_ < end_; }
  // The steady-clock time (ms) at which the frame in progress is given up, or -1 for none.
  int64_t deadline() const { return deadline_; }
  // Gives the frame in progress up when its deadline has passed and the line has nothing more
  // waiting: a console that was away (a prompt, the shell) loses no frame whose bytes came.
  void expire();
  // The steady-clock time read for the latest run (one clock read per run, not per byte).
  int64_t run_time() const { return run_time_; }

 private:
  void lose_frame();

  PortReader& port_;
  Clock& clock_;
  KissDeframer deframer_;
  uint8_t run_[RxRing::kSize];
  std::size_t pos_ = 0, end_ = 0;
  int64_t deadline_ = -1;
  int64_t run_time_ = 0;
};

class Transmitter {
 public:
  // Frames waiting beyond this are refused (the caller asks again later).
  static constexpr std::size_t kMaxQueued = 8;
  // A write that failed, or a line that is down, is tried again after this long.
  static constexpr int64_t kRetryMs = 1000;
  // A line without room is tried again after this long.
  static constexpr int64_t kFullRetryMs = 20;

  Transmitter(PortReader& port, Clock& clock) : port_(port), clock_(clock) {}
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // Appends one line to FILE for each frame written and each failure; false with one line in
  // `error` when it cannot be opened.
  bool open_log(const std::string& path, std::string& error);

  // Queues one AX.25 frame (without checksum, as a KISS TNC takes it); false when the queue is
  // full or the frame is empty or longer than a FrameBuffer holds.
  bool send(const uint8_t* frame, int len);
  // Writes what the line takes now; a frame cut off by a drop of the line is sent again whole
  // on the next line. Runs from the event loop when due() has come.
  void pump();
  // The steady time (ms) pump() is next wanted, or -1 while nothing waits.
  int64_t due() const;

  // Takes back the frames not yet begun, logging each with `why`: the caller sends them again
  // itself, when they still matter. Gives how many.
  std::size_t withdraw(const char* why);
  // The next frame written whole since the last call (the monitor shows them); false when none.
  bool take_written(std::vector<uint8_t>& frame);
  std::size_t queued() const { return queue_.size(); }
  uint64_t sent() const { return sent_; }
  uint64_t failures() const { return failures_; }
  // Why the frame at the head waits ("" while the line takes frames): shown on the screen.
  const std::string& failure() const { return failure_; }

 private:
  struct Pending {
    std::vector<uint8_t> frame;  // the AX.25 bytes
    std::vector<uint8_t> kiss;   // their KISS form
    std::size_t written = 0;     // of kiss, on line `line`
    uint64_t line = 0;
  };
  void log(const char* what, const std::vector<uint8_t>& frame);

  PortReader& port_;
  Clock& clock_;
  std::deque<Pending> queue_;
  std::deque<std::vector<uint8_t>> written_;
  int64_t next_try_ = 0;
  uint64_t sent_ = 0, failures_ = 0;
  std::string failure_;
  std::FILE* log_ = nullptr;
};

}  // namespace satcon
