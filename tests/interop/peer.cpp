// Peers for interop tests: Dire Wolf's programs, their audio, and a KISS TCP server.
#include "interop/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/files.h"

namespace satcon::interop {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

uint32_t le32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The samples of a RIFF WAVE file: the contents of its "data" chunk.
std::optional<std::string> wav_samples(const std::string& wav) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    uint32_t size = le32(wav, at + 4);
    if (wav.compare(at, 4, "data") == 0) {
      std::size_t n = std::min<std::size_t>(size, wav.size() - at - 8);
      return wav.substr(at + 8, n & ~std::size_t{1});
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// The part of a direwolf configuration that every instance here shares: audio from standard
// input at our rate, one 1200-baud AFSK channel, no AGW port.
std::string base_config(std::string_view output_device, int kiss_port) {
  std::string conf;
  conf += "ADEVICE stdin " + std::string(output_device) + "\n";
  conf += "ARATE " + std::to_string(kSampleRate) + "\n";
  conf += "ACHANNELS 1\nCHANNEL 0\nMYCALL N0CALL\nMODEM 1200\nAGWPORT 0\n";
  conf += "KISSPORT " + std::to_string(kiss_port) + "\n";
  return conf;
}

std::vector<std::string> peer_env(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "HOME=" + home};
}

std::string tail_of(const std::string& s) {
  return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

// Dire Wolf 1.6 starts its KISS listeners (pty and TCP) before it sets up the handler their
// frames go to: a frame that comes in between makes it dereference a null configuration and die
// of SIGSEGV, silently. It announces nothing once that handler is set, but the log directory it
// creates right after is announced: each instance gets a fresh one (-l) and is sent no KISS
// before that line.
std::string log_dir_of(const std::string& dir, std::string_view role) { return dir + "/" + std::string(role) + "-log"; }

void add_log_dir(std::vector<std::string>& argv, const std::string& log_dir) {
  std::error_code ec;
  std::filesystem::remove_all(log_dir, ec);  // announced only when direwolf creates it
  argv.insert(argv.end(), {"-l", log_dir});
}

bool wait_kiss_ready(support::Child& child, const std::string& log_dir) {
  return child.wait_for_output("Log file location \"" + log_dir + "\" has been created.");
}

// How a direwolf that stopped early ended, for a failure message.
std::string ended(support::Child& child) {
  if (!child.output_closed()) return {};
  auto status = child.wait_exit(std::chrono::seconds(1));
  return status ? " (direwolf ended with status " + std::to_string(*status) + ")" : std::string();
}

// direwolf -p leaves a link /tmp/kisstnc to its pty; it goes only when it is still ours.
void remove_pty_link(const std::string& pty) {
  char target[256] = {};
  ssize_t n = ::readlink("/tmp/kisstnc", target, sizeof target - 1);
  if (n > 0 && pty == std::string(target, static_cast<std::size_t>(n))) ::unlink("/tmp/kisstnc");
}

// Writes bytes to a pty's slave in raw mode (no output processing to turn 0Ah into 0Dh 0Ah).
// The slave stays open in `fd` so the bytes stay readable until the caller closes it.
bool write_raw_pty(const std::string& path, std::string_view bytes, int& fd) {
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
  return support::write_all(fd, bytes, steady_clock::now() + kPeerTimeout);
}

}  // namespace

std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string direwolf_missing() {
  for (const char* prog : {"direwolf", "gen_packets"})
    if (find_program(prog).empty())
      return std::string(prog) + " is not installed (Debian package direwolf; scripts/deps.sh installs it)";
  return {};
}

int free_tcp_port(int lowest, int highest) {
  if (lowest <= 0) {
    // Any port the system hands out for port 0.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> in_range(lowest, highest);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = in_range(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

std::string silence(int ms) {
  return std::string(static_cast<std::size_t>(kSampleRate / 1000 * ms) * 2, '\0');
}

// --- Child ---------------------------------------------------------------------------------------

namespace {

support::ChildOptions peer_options(const std::string& dir, std::vector<std::string> env) {
  support::ChildOptions o;
  o.dir = dir;
  o.env = std::move(env);
  o.reader_thread = true;
  // Direwolf ends at the end of its input; it may take a moment to put its devices away.
  o.grace = milliseconds(5000);
  return o;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env)
    : support::Child(std::move(argv), peer_options(dir, std::move(env))) {}

// --- Dire Wolf -----------------------------------------------------------------------------------

std::optional<std::string> gen_packets_audio(const std::string& dir, std::string_view monitor_lines,
                                             std::string& error) {
  const std::string text = dir + "/frames.txt", wav = dir + "/frames.wav";
  if (!support::write_file(text, monitor_lines)) {
    error = "cannot write " + text;
    return std::nullopt;
  }
  Child gen({find_program("gen_packets"), "-r", std::to_string(kSampleRate), "-o", wav, text}, dir, peer_env(dir));
  auto status = gen.wait_exit();
  if (!status || *status != 0) {
    error = "gen_packets failed: " + tail_of(gen.output());
    return std::nullopt;
  }
  auto contents = support::read_file(wav);
  auto samples = contents ? wav_samples(*contents) : std::nullopt;
  if (!samples || samples->empty()) {
    error = "gen_packets wrote no audio to " + wav;
    return std::nullopt;
  }
  return samples;
}

std::optional<std::string> direwolf_modulate(const std::string& dir, std::string_view kiss_frame, std::string& error) {
  // ALSA's file plugin in front of its null device turns direwolf's sound output into a file.
  const std::string home = dir + "/tx-home", raw = dir + "/tx.raw", conf = dir + "/tx.conf";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::string asoundrc = "pcm.satcon_capture {\n  type file\n  slave.pcm \"null\"\n  file \"" + raw +
                         "\"\n  format \"raw\"\n}\n";
  if (!support::write_file(home + "/.asoundrc", asoundrc) || !support::write_file(conf, base_config("satcon_capture", 0))) {
    error = "cannot write the transmitter's configuration in " + dir;
    return std::nullopt;
  }
  // KISS in through its pty, which exists once it is announced (its TCP port is announced
  // before it listens). -d o reports the PTT, whose release marks the end of the sound.
  const std::string log_dir = log_dir_of(dir, "modulate");
  std::vector<std::string> argv = {find_program("direwolf"), "-c", conf, "-t", "0", "-q", "hd", "-d", "o", "-p"};
  add_log_dir(argv, log_dir);
  Child tx(std::move(argv), dir, peer_env(home));
  auto pty = tx.wait_for_line("Virtual KISS TNC is available on ");
  if (!pty || pty->empty() || !wait_kiss_ready(tx, log_dir)) {
    error = "the transmitting direwolf did not start" + ended(tx) + ": " + tail_of(tx.output());
    return std::nullopt;
  }
  int slave = -1;
  const bool written = write_raw_pty(*pty, kiss_frame, slave);
  if (!written) {
    if (slave >= 0) ::close(slave);
    remove_pty_link(*pty);
    error = "cannot write the frame to the transmitting direwolf on " + *pty;
    return std::nullopt;
  }
  bool done = tx.wait_output_until(
      [](const std::string& out) {
        std::size_t sent = out.find("\n[0");
        return sent != std::string::npos && out.find("PTT 0 = 0", sent) != std::string::npos;
      },
      kPeerTimeout);
  ::close(slave);
  const std::string early_end = ended(tx);
  tx.close_input();  // end of input stops it, which closes the sound file
  auto status = tx.wait_exit();
  remove_pty_link(*pty);
  if (!done || !status) {
    error = "the transmitting direwolf did not send the frame" + early_end + ": " + tail_of(tx.output());
    return std::nullopt;
  }
  auto samples = support::read_file(raw);
  if (!samples || samples->size() < 2) {
    error = "the transmitting direwolf left no sound in " + raw;
    return std::nullopt;
  }
  samples->resize(samples->size() & ~std::size_t{1});
  return samples;
}

DireWolfReceiver::~DireWolfReceiver() {
  child_.reset();
  if (!pty_path_.empty()) remove_pty_link(pty_path_);
}

bool DireWolfReceiver::start(const std::string& dir, Options opts, std::string& error) {
  const std::string conf = dir + "/direwolf.conf";
  if (!support::write_file(conf, base_config("null", opts.kiss_port))) {
    error = "cannot write " + conf;
    return false;
  }
  std::vector<std::string> argv = {find_program("direwolf"), "-c", conf, "-t", "0", "-q", "hd"};
  if (opts.pty) argv.push_back("-p");
  const std::string log_dir = log_dir_of(dir, "rx");
  add_log_dir(argv, log_dir);
  child_ = std::make_unique<Child>(std::move(argv), dir, peer_env(dir));
  if (!child_->started()) {
    error = "cannot start direwolf";
    return false;
  }
  // It falls back to its default port for one it does not take, so look for ours.
  if (opts.kiss_port != 0 &&
      !child_->wait_for_output("Ready to accept KISS TCP client application 0 on port " +
                               std::to_string(opts.kiss_port) + " ")) {
    error = "direwolf does not serve KISS on TCP port " + std::to_string(opts.kiss_port) + ": " +
            tail_of(child_->output());
    return false;
  }
  if (opts.pty) {
    auto path = child_->wait_for_line("Virtual KISS TNC is available on ");
    if (!path || path->empty()) {
      error = "direwolf gave no KISS pseudo-terminal: " + tail_of(child_->output());
      return false;
    }
    pty_path_ = *path;
  }
  if (!wait_kiss_ready(*child_, log_dir)) {
    error = "direwolf did not finish starting" + ended(*child_) + ": " + tail_of(child_->output());
    return false;
  }
  return true;
}

// --- DireWolfTransmitter -------------------------------------------------------------------------

DireWolfTransmitter::~DireWolfTransmitter() {
  child_.reset();
  if (!pty_path_.empty()) remove_pty_link(pty_path_);
}

bool DireWolfTransmitter::start(const std::string& dir, int kiss_port, std::string& error) {
  const std::string home = dir + "/tx-home", conf = dir + "/tx.conf";
  raw_ = dir + "/tx.raw";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const std::string asoundrc = "pcm.satcon_capture {\n  type file\n  slave.pcm \"null\"\n  file \"" + raw_ +
                               "\"\n  format \"raw\"\n}\n";
  if (!support::write_file(home + "/.asoundrc", asoundrc) ||
      !support::write_file(conf, base_config("satcon_capture", kiss_port))) {
    error = "cannot write the transmitter's configuration in " + dir;
    return false;
  }
  const std::string log_dir = log_dir_of(dir, "tx");
  std::vector<std::string> argv = {find_program("direwolf"), "-c", conf, "-t", "0", "-q", "hd", "-d", "o", "-p"};
  add_log_dir(argv, log_dir);
  child_ = std::make_unique<Child>(std::move(argv), dir, peer_env(home));
  if (!child_->started()) {
    error = "cannot start direwolf";
    return false;
  }
  if (!child_->wait_for_output("Ready to accept KISS TCP client application 0 on port " +
                               std::to_string(kiss_port) + " ")) {
    error = "direwolf does not serve KISS on TCP port " + std::to_string(kiss_port) + ": " + tail_of(child_->output());
    return false;
  }
  auto path = child_->wait_for_line("Virtual KISS TNC is available on ");
  if (!path || path->empty()) {
    error = "direwolf gave no KISS pseudo-terminal: " + tail_of(child_->output());
    return false;
  }
  pty_path_ = *path;
  if (!wait_kiss_ready(*child_, log_dir)) {
    error = "direwolf did not finish starting" + ended(*child_) + ": " + tail_of(child_->output());
    return false;
  }
  return true;
}

std::optional<std::string> DireWolfTransmitter::sent_audio(std::string& error) {
  const bool done = child_->wait_output_until(
      [](const std::string& out) {
        const std::size_t on = out.find("PTT 0 = 1");
        return on != std::string::npos && out.find("PTT 0 = 0", on) != std::string::npos;
      },
      kPeerTimeout);
  child_->close_input();  // end of input stops it, which closes the sound file
  auto status = child_->wait_exit();
  if (!done || !status) {
    error = "the transmitting direwolf sent nothing: " + tail_of(child_->output());
    return std::nullopt;
  }
  auto samples = support::read_file(raw_);
  if (!samples || samples->size() < 2) {
    error = "the transmitting direwolf left no sound in " + raw_;
    return std::nullopt;
  }
  samples->resize(samples->size() & ~std::size_t{1});
  return samples;
}

// --- KissServer ----------------------------------------------------------------------------------

KissServer::KissServer(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  // The console's old connection may linger in TIME_WAIT when a server comes back on its port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
}

KissServer::~KissServer() { shut_down(); }

bool KissServer::accept_client(milliseconds timeout) {
  if (listen_fd_ < 0) return false;
  pollfd p = {listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // Frames go out in pieces (a timed closing FEND); Nagle would hold a piece for an ACK.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = fd;
  return true;
}

bool KissServer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (conn_fd_ < 0) return false;
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void KissServer::shut_down() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  conn_fd_ = listen_fd_ = -1;
}

}  // namespace satcon::interop
