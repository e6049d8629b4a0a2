// A port: the line's reader thread, the receive ring, and what the receive path asks of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "tnc/settings.h"
#include "worker/worker.h"

struct addrinfo;

namespace satcon {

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

}  // namespace satcon
