// Peers for interop tests: Dire Wolf, a real software TNC from Debian's packages, and a plain
// KISS TCP server.
//
// The radio path is made entirely of Dire Wolf's own programs: gen_packets turns frames written
// in its monitor form ("DOVE-1>TLM:HK01<0x00>...") into 1200-baud AFSK audio, and a transmitting
// direwolf (its sound output captured to a file through ALSA's file plugin) modulates frames that
// the monitor form cannot express, such as I frames. A receiving direwolf decodes that audio from
// its standard input and serves KISS on a pseudo-terminal (-p) and on TCP (KISSPORT). The test
// keeps the receiver's standard input open until it is done, since end of input stops direwolf.
//
// Audio here is 16-bit signed little-endian mono PCM at kSampleRate, as bytes.
//
// Every wait has a deadline and waits on a condition (output seen, a descriptor ready, a
// process ended); nothing sleeps.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace satcon::interop {

inline constexpr int kSampleRate = 48000;
inline constexpr std::chrono::milliseconds kPeerTimeout = support::kPatience;

// Full path of an executable found on PATH, or empty.
std::string find_program(std::string_view name);
// Why the Dire Wolf tests cannot run here (a missing program), or empty when they can.
std::string direwolf_missing();

// A TCP port that was free a moment ago (bound, then closed), or 0: any the system hands out
// when lowest is 0, else one in [lowest, highest].
int free_tcp_port(int lowest = 0, int highest = 0);
// Dire Wolf takes only KISSPORT numbers in this range.
inline constexpr int kDireWolfLowestPort = 1024, kDireWolfHighestPort = 49151;
// `ms` milliseconds of silence.
std::string silence(int ms);

// A child with its standard input on a pipe and its standard output and error gathered by a
// thread, so it never blocks on a full pipe while the test waits elsewhere. At the end its input
// is closed and it has a few seconds to end before it is killed.
class Child : public support::Child {
 public:
  // argv[0] is a full path; dir is the working directory; env is the whole environment.
  Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env);
};

// Audio of the frames in `monitor_lines` (one frame per line, monitor form) from gen_packets,
// run in `dir`; nullopt with the reason in `error` when it fails.
std::optional<std::string> gen_packets_audio(const std::string& dir, std::string_view monitor_lines,
                                             std::string& error);

// Audio of the one KISS-framed frame in `kiss_frame`, as a transmitting direwolf sends it, run in
// `dir` (which gets its configuration and the captured sound); nullopt with the reason in `error`.
std::optional<std::string> direwolf_modulate(const std::string& dir, std::string_view kiss_frame,
                                             std::string& error);

// A receiving direwolf: decodes audio written to it and serves KISS to its clients.
class DireWolfReceiver {
 public:
  struct Options {
    bool pty = false;   // serve KISS on a pseudo-terminal (-p)
    int kiss_port = 0;  // serve KISS on this TCP port of all interfaces; 0: none
  };
  DireWolfReceiver() = default;
  ~DireWolfReceiver();  // ends it and removes the pty link it leaves in /tmp when it is ours
  DireWolfReceiver(const DireWolfReceiver&) = delete;
  DireWolfReceiver& operator=(const DireWolfReceiver&) = delete;

  // Writes the configuration into dir, starts direwolf there and waits until it serves KISS and
  // may be sent frames; false with the reason in `error`.
  bool start(const std::string& dir, Options opts, std::string& error);
  const std::string& pty_path() const { return pty_path_; }  // with Options::pty
  // Feeds audio to its standard input.
  bool feed(std::string_view audio) { return child_ && child_->write_input(audio); }
  // Waits until a KISS TCP client has attached.
  bool wait_tcp_client() { return child_ && child_->wait_for_output("Attached to KISS TCP client application"); }
  std::string output() const { return child_ ? child_->output() : std::string(); }

 private:
  std::unique_ptr<Child> child_;
  std::string pty_path_;
};

// A transmitting direwolf: it decodes the audio fed to its standard input and serves it as KISS
// (on its pty, -p, and on a TCP port), and transmits the frames its KISS clients send, its sound
// output going to a file through ALSA's file plugin.
class DireWolfTransmitter {
 public:
  DireWolfTransmitter() = default;
  ~DireWolfTransmitter();
  DireWolfTransmitter(const DireWolfTransmitter&) = delete;
  DireWolfTransmitter& operator=(const DireWolfTransmitter&) = delete;

  bool start(const std::string& dir, int kiss_port, std::string& error);
  const std::string& pty_path() const { return pty_path_; }
  bool feed(std::string_view audio) { return child_ && child_->write_input(audio); }
  // Waits until a KISS TCP client has attached.
  bool wait_tcp_client() { return child_ && child_->wait_for_output("Attached to KISS TCP client application"); }
  // Waits until it has sent a frame (its PTT released), stops it and gives the sound it made;
  // nullopt with the reason in `error`.
  std::optional<std::string> sent_audio(std::string& error);
  std::string output() const { return child_ ? child_->output() : std::string(); }

 private:
  std::unique_ptr<Child> child_;
  std::string pty_path_, raw_;
};

// A KISS TCP server on 127.0.0.1 serving one client at a time, as a software TNC would.
class KissServer {
 public:
  explicit KissServer(int port = 0);  // 0: a port chosen by the system
  ~KissServer();
  KissServer(const KissServer&) = delete;
  KissServer& operator=(const KissServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // Waits for the client to connect; false at the deadline.
  bool accept_client(std::chrono::milliseconds timeout = kPeerTimeout);
  // Sends every byte to the client; false if it could not.
  bool send(std::string_view bytes);
  // Closes the client's connection and stops listening, as a TNC that goes away.
  void shut_down();

 private:
  int listen_fd_ = -1, conn_fd_ = -1, port_ = 0;
};

}  // namespace satcon::interop
