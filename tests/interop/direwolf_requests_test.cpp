// The console's requests through Dire Wolf: a transmitting direwolf hears the satellite (audio
// on its standard input), serves it as KISS to the console on its pty or its TCP port, takes the
// console's request frame from that KISS port and transmits it; a second direwolf demodulating
// that sound hears the frame byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "interop/peer.h"
#include "kiss/kiss.h"

namespace {

using namespace satcon;
using Bytes = std::vector<uint8_t>;

// The first frame a KISS TCP client of `port` receives, or empty at the deadline.
Bytes first_kiss_frame(int port, interop::DireWolfReceiver& rx, std::string_view audio) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  Bytes frame;
  if (rx.wait_tcp_client() && rx.feed(audio)) {
    KissDeframer d;
    const auto give_up = std::chrono::steady_clock::now() + interop::kPeerTimeout;
    while (frame.empty() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      uint8_t buf[1024];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n) && frame.empty();) {
        at += d.feed(buf + at, static_cast<std::size_t>(n) - at);
        if (d.frame_len() > 0) frame.assign(d.frame().bytes, d.frame().bytes + d.frame_len());
      }
    }
  }
  ::close(fd);
  return frame;
}

// The directory fill request of a station that holds no entry, from G0ABC-3 to PACSAT-11,
// laid out by hand: addresses (callsigns shifted left, SSID bytes 60h | SSID << 1 with the
// command bit on the destination and the last-address bit on the source), UI, PID BDh, flags
// 10h, block size F4h, one hole from 0 to 7FFFFFFFh.
const Bytes kDirectoryRequest = {
    'P' << 1, 'A' << 1, 'C' << 1, 'S' << 1, 'A' << 1, 'T' << 1, 0xF6,
    'G' << 1, '0' << 1, 'A' << 1, 'B' << 1, 'C' << 1, ' ' << 1, 0x67,
    0x03, 0xBD, 0x10, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F};

class DireWolfRequests : public ::testing::TestWithParam<bool> {};

TEST_P(DireWolfRequests, TheRequestIsTransmittedAndHeardByteForByte) {
  if (const std::string missing = interop::direwolf_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const bool tcp = GetParam();
  e2e::TempDir dir;
  std::string error;
  // The satellite as the transmitting direwolf hears it: a PB status frame of PACSAT.
  const auto heard = interop::gen_packets_audio(dir.path(), "PACSAT-11>PBLIST:PB Empty.\n", error);
  ASSERT_TRUE(heard) << error;

  const int tx_port = interop::free_tcp_port(interop::kDireWolfLowestPort, interop::kDireWolfHighestPort);
  const int rx_port = interop::free_tcp_port(interop::kDireWolfLowestPort, interop::kDireWolfHighestPort);
  ASSERT_NE(tx_port, 0);
  ASSERT_NE(rx_port, 0);
  const std::string tx_dir = dir.path() + "/tx", rx_dir = dir.path() + "/rx";
  ASSERT_EQ(::mkdir(tx_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rx_dir.c_str(), 0755), 0);
  interop::DireWolfTransmitter tx;
  ASSERT_TRUE(tx.start(tx_dir, tx_port, error)) << error;

  std::vector<std::string> args;
  if (tcp) {
    args = {"--kiss-tcp", "127.0.0.1:" + std::to_string(tx_port)};
  } else {
    args = {"--device", tx.pty_path()};
  }
  for (const char* a : {"--transmit", "--callsign", "G0ABC-3", "--auto-fill", "D"}) args.push_back(a);
  args.insert(args.end(), {"--cal-dir", std::string(e2e::source_dir()) + "/examples", "--pacsat-dir", dir.path() + "/dl"});
  auto console = e2e::start_satcon(dir.path(), args);
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << console->screen().dump();
  // Waited for on direwolf's own output: the console's screen may not change when it attaches.
  if (tcp) {
    ASSERT_TRUE(tx.wait_tcp_client()) << tx.output();
  }

  ASSERT_TRUE(tx.feed(*heard + interop::silence(500)));
  ASSERT_TRUE(console->wait_for_text("Sent by this station:", interop::kPeerTimeout)) << console->screen().dump();
  const auto sound = tx.sent_audio(error);
  ASSERT_TRUE(sound) << error;

  interop::DireWolfReceiver rx;
  interop::DireWolfReceiver::Options ro;
  ro.kiss_port = rx_port;
  ASSERT_TRUE(rx.start(rx_dir, ro, error)) << error;
  const Bytes got = first_kiss_frame(rx_port, rx, *sound + interop::silence(500));
  EXPECT_EQ(got, kDirectoryRequest) << rx.output();

  console->send("q");
  console->wait_exit();
}

INSTANTIATE_TEST_SUITE_P(Line, DireWolfRequests, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "KissTcp" : "Pty"; });

}  // namespace
