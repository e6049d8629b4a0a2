// The real console reading the KISS that Dire Wolf, a software TNC nobody here wrote, serves on
// its pseudo-terminal and on its TCP port. The frames reach Dire Wolf as 1200-baud audio made
// by Dire Wolf's own modulators, so every byte the console reads was framed by real TNC software:
// its KISS escapes (the telemetry values C0h and DBh), its address field with digipeaters, its
// I frame.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "e2e/harness.h"
#include "interop/peer.h"

namespace {

using namespace satcon;
using e2e::Process;
using e2e::TempDir;

// Monitor form: the telemetry frame's information field starts with four text bytes, then the
// (channel, raw) pairs from frame byte 20: channel 0 raw 64h, 1 raw C0h, 2 raw DBh. gen_packets
// ends each line's information with its line feed, which here is one more channel number (0Ah,
// not in the calibration file, so its cell stays blank).
constexpr const char* kMonitorFrames =
    "DOVE-1>TLM:HK01<0x00><0x64><0x01><0xc0><0x02><0xdb>\n"
    "KB1XYZ-3>CQ,WIDE1-1,RELAY:interop text frame\n";
constexpr const char* kTelemetryFrame = "DOVE-1>TLM:HK01<0x00><0x64><0x01><0xc0><0x02><0xdb>\n";

// The cells the telemetry frame gives with the calibration file below, at row 2.
struct Cell {
  int col;
  const char* text;
};
constexpr Cell kCells[] = {
    {1, "Temp            10.000 C"},   // -40 + 0.5 * 100
    {27, "Batt V          19.200 V"},  // 0.1 * C0h: the value came escaped as DBh DCh
    {53, "Array I          2.190 A"},  // 0.01 * DBh: the value came escaped as DBh DDh
};

std::string dove_calibration() {
  return e2e::cal_line(0, "Temp", -40.0, 0.5, 0.0, "C") + e2e::cal_line(1, "Batt V", 0.0, 0.1, 0.0, "V") +
         e2e::cal_line(2, "Array I", 0.0, 0.01, 0.0, "A");
}

// An I frame (N(R) 2, P/F 1, N(S) 2, PID F0h), which the monitor form cannot express; Dire Wolf
// transmits it from KISS.
std::string i_frame_kiss() {
  e2e::Ax25Frame f;
  f.src = "DOVE";
  f.src_ssid = 1;
  f.dest = "N0CALL";
  f.control = 0x54;
  f.pid = 0xF0;
  f.info = "connected text\r";
  return e2e::kiss(e2e::ax25_frame(f));
}

// The UTC time line's shape, "Tue Jan 01 00:00:00 1970": A an upper-case letter, a a lower-case
// one, 9 a digit, anything else itself; blanks may follow.
bool is_time_line(const std::string& s) {
  constexpr std::string_view kShape = "Aaa Aaa 99 99:99:99 9999";
  if (s.size() < kShape.size() || s.find_first_not_of(' ', kShape.size()) != std::string::npos) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    const bool ok = kShape[i] == 'A'   ? std::isupper(ch) != 0
                    : kShape[i] == 'a' ? std::islower(ch) != 0
                    : kShape[i] == '9' ? std::isdigit(ch) != 0
                                       : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class DireWolfInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = interop::direwolf_missing();
    if (!missing_.empty()) return;
    TempDir work;
    std::string error;
    auto monitor = interop::gen_packets_audio(work.path(), kMonitorFrames, error);
    auto iframe = monitor ? interop::direwolf_modulate(work.path(), i_frame_kiss(), error) : std::nullopt;
    auto telemetry = iframe ? interop::gen_packets_audio(work.path(), kTelemetryFrame, error) : std::nullopt;
    if (!telemetry) {
      audio_error_ = error;
      return;
    }
    // Silence after each burst lets the decoder finish the last frame before more audio comes.
    monitor_audio_ = *monitor + interop::silence(300) + *iframe + interop::silence(300);
    telemetry_audio_ = *telemetry + interop::silence(300);
  }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_TRUE(audio_error_.empty()) << audio_error_;
    ASSERT_TRUE(e2e::write_file(dir_.file("DOVE"), dove_calibration()));
  }

  // Starts the console on the given port arguments, with idle release.
  std::unique_ptr<Process> start_console(std::vector<std::string> port_args) {
    for (const std::string& a : {std::string("--cal-dir"), dir_.path(), std::string("D")}) port_args.push_back(a);
    return e2e::start_satcon(dir_.path(), port_args);
  }

  // The monitor shows the three frames Dire Wolf decoded, each header with its text, in order
  // and with nothing between them; then T decodes the telemetry frame into its cells; Q ends.
  void expect_frames_then_telemetry(Process& console, interop::DireWolfReceiver& tnc) {
    ASSERT_TRUE(tnc.feed(monitor_audio_));
    auto& s = console.screen();
    ASSERT_TRUE(console.wait_for_text("connected text", interop::kPeerTimeout))
        << s.dump() << "\ndirewolf:\n" << tnc.output();

    // The last frame ends in a line feed on row 24, so the six lines sit on rows 18-23.
    EXPECT_EQ(s.row(18).rfind("DOVE-1>TLM-0 ", 0), 0u) << s.dump();
    EXPECT_TRUE(is_time_line(s.row(18).substr(13))) << s.row(18);
    EXPECT_EQ(trimmed(s.row(19)).rfind("HK01", 0), 0u) << s.dump();  // text up to the zero byte
    EXPECT_EQ(s.row(20).rfind("KB1XYZ-3>CQ-0 ", 0), 0u) << s.dump();  // digipeaters not shown
    EXPECT_TRUE(is_time_line(s.row(20).substr(14))) << s.row(20);
    EXPECT_EQ(trimmed(s.row(21)), "interop text frame") << s.dump();
    EXPECT_EQ(trimmed(s.row(22)), "DOVE-1>N0CALL-0 NR=2 P/F=1 NS=2 PID=F0") << s.dump();
    EXPECT_EQ(trimmed(s.row(23)), "connected text") << s.dump();
    EXPECT_EQ(trimmed(s.row(24)), "") << s.dump();
    // The menu line names the satellite on the pass after the frame's.
    EXPECT_TRUE(console.wait_for_text_at(25, 1, "DOVE   ")) << s.dump();

    ASSERT_TRUE(console.send("T"));
    ASSERT_TRUE(console.wait_for_text_at(25, 67, "Key=Quit")) << s.dump();
    ASSERT_TRUE(tnc.feed(telemetry_audio_));
    for (const Cell& cell : kCells)
      EXPECT_TRUE(console.wait_for_text_at(2, cell.col, cell.text, interop::kPeerTimeout))
          << "column " << cell.col << "\n" << s.dump();
    EXPECT_EQ(s.text(1, 70, 4), "DOVE") << s.dump();

    ASSERT_TRUE(console.send(" "));
    ASSERT_TRUE(console.wait_for_text_at(25, 10, e2e::kMenuText)) << s.dump();
    ASSERT_TRUE(console.send("Q"));
    EXPECT_EQ(console.wait_exit(), 0);
  }

  TempDir dir_;
  static inline std::string missing_, audio_error_, monitor_audio_, telemetry_audio_;
};

TEST_F(DireWolfInterop, KissPseudoTerminal) {
  interop::DireWolfReceiver tnc;
  std::string error;
  ASSERT_TRUE(tnc.start(dir_.path(), {.pty = true, .kiss_port = 0}, error)) << error;
  auto console = start_console({"--device", tnc.pty_path()});
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << console->screen().dump();
  expect_frames_then_telemetry(*console, tnc);
}

TEST_F(DireWolfInterop, KissTcpPort) {
  const int port = interop::free_tcp_port(interop::kDireWolfLowestPort, interop::kDireWolfHighestPort);
  ASSERT_NE(port, 0);
  interop::DireWolfReceiver tnc;
  std::string error;
  ASSERT_TRUE(tnc.start(dir_.path(), {.pty = false, .kiss_port = port}, error)) << error;
  auto console = start_console({"--kiss-tcp", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(console->wait_for_text_at(25, 10, e2e::kMenuText)) << console->screen().dump();
  // Dire Wolf sends a frame only to the clients attached when it decodes it.
  ASSERT_TRUE(tnc.wait_tcp_client()) << tnc.output();
  expect_frames_then_telemetry(*console, tnc);
}

}  // namespace
