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

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace satcon::interop {

inline constexpr int kSampleRate = 48000;
inline constexpr std::chrono::milliseconds kPeerTimeout{20000};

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
// thread, so it never blocks on a full pipe while the test waits elsewhere.
class Child {
 public:
  // argv[0] is a full path; dir is the working directory; env is the whole environment.
  Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env);
  ~Child();  // closes its input, waits a little for it to end, then kills and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes every byte to its standard input; false if it stopped reading or the deadline passed.
  bool write_input(std::string_view bytes, std::chrono::milliseconds timeout = kPeerTimeout);
  void close_input();
  // Everything it wrote so far.
  std::string output() const;
  // Waits until its output holds s; false at the deadline or when it ended first.
  bool wait_for_output(std::string_view s, std::chrono::milliseconds timeout = kPeerTimeout);
  // The rest of the first output line that begins with prefix, once that line is complete.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds timeout = kPeerTimeout);
  // Its exit status (128 + signal when a signal ended it), or nullopt at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPeerTimeout);
  // Waits until pred(output) holds; false at the deadline or when it ended first.
  bool wait_output_until(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = kPeerTimeout);

 private:
  void read_loop(int fd);
  pid_t pid_ = -1;
  int in_ = -1, pidfd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool out_closed_ = false;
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

  // Writes the configuration into dir, starts direwolf there and waits until it serves KISS;
  // false with the reason in `error`.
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
