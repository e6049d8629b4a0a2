// The receive side of a port: the reader thread, the ring, and what the console asks of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tnc/settings.h"

struct termios;

namespace satcon {

// What the KISS port reader and the console loops need of a port. The real one is a Port;
// tests plug in scripted bytes.
class PortReader {
 public:
  virtual ~PortReader() = default;
  // True when the ring holds at least one byte.
  virtual bool has_data() = 0;
  // The next byte (0-255), or -1 when the ring is empty.
  virtual int get_byte() = 0;
  // Blocks until a byte may have arrived or timeout_ms has passed (spurious returns allowed).
  virtual void wait(int timeout_ms) = 0;
  // A descriptor that polls readable when bytes may have arrived or the link state changed,
  // or -1 when there is none; has_data() answering false, and wait(), clear it.
  virtual int wakeup_fd() const { return -1; }
  // False while the line is gone and being reopened or reconnected.
  virtual bool link_up() const { return true; }
  // True once when every byte that came before a drop of the line has been taken: the frame
  // being read then is cut off and lost.
  virtual bool take_line_break() { return false; }
};

// Where a port's bytes come from.
struct PortSpec {
  enum class Kind { none, serial, tcp };
  Kind kind = Kind::none;
  std::string device;  // serial: a tty or pseudo-terminal path
  std::string host;    // tcp: name or address
  std::string service; // tcp: port number as text
  ComSettings line;    // serial line settings (termios from the same codes)
};

// An open port: one reader thread moving bytes from the line into its RxRing.
class Port final : public PortReader {
 public:
  ~Port() override;
  // port_open: opens the line and starts the reader. A serial device that cannot be opened or
  // is not a tty fails with one clear line in `error`; a TCP endpoint that cannot be resolved
  // fails likewise, while one that does not answer yet is retried in the background.
  static std::unique_ptr<Port> open(const PortSpec& spec, std::string& error);
  // port_close: stops the reader and closes the line.
  void close();

  bool has_data() override;
  int get_byte() override;
  void wait(int timeout_ms) override;
  int wakeup_fd() const override;
  bool link_up() const override;
  bool take_line_break() override;
  // Writes one byte to the line (no caller in the console).
  void put_byte(uint8_t byte);
  // Bytes dropped because the ring was full.
  uint64_t dropped() const;

  struct Impl;

 private:
  explicit Port(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The port a KISS TCP endpoint uses when none is given.
inline constexpr const char* kDefaultKissTcpService = "8001";

// Splits a --kiss-tcp argument, "HOST:PORT", "HOST", "[v6addr]:PORT" or "[v6addr]", into host
// and port (default 8001); false with one line in `error` when it is malformed or the port is
// not a number in 1-65535.
bool parse_kiss_tcp_endpoint(const std::string& arg, std::string& host, std::string& service,
                             std::string& error);

// Whether a line that went away may be looked for again under the same path. A pseudo-terminal
// named by its own /dev/pts path never comes back once its master has closed, and the kernel
// soon gives its number to an unrelated terminal; a symlink (such as one a software TNC points
// at each new pty it makes) or a real device (a USB adapter plugged in again) may return.
bool line_may_return(const std::string& path);

// Sets `t` up for the line: speed, parity, word length and stop bits from the codes, raw input,
// receiver on, modem lines ignored, no flow control, bytes with line errors dropped.
void set_line_termios(const ComSettings& line, struct termios& t);

}  // namespace satcon
