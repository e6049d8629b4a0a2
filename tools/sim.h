// The simulated TNC: AX.25 frames of a pass of the four satellites, KISS-encoded.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace satcon::sim {

// One AX.25 address: a callsign of up to six characters and an SSID 0-15.
struct Address {
  std::string call;
  int ssid = 0;
  bool repeated = false;  // digipeaters: the has-been-repeated bit
};

// An AX.25 frame in its parts; pid < 0 means the frame has no PID byte.
struct Frame {
  Address dst, src;
  std::vector<Address> digis;
  uint8_t control = 0x03;
  int pid = 0xF0;
  std::vector<uint8_t> info;
};

// Appends one address: the callsign padded with spaces and shifted left one bit, then the SSID
// byte with the last-address bit, and for a digipeater (digi) the has-been-repeated bit.
void put_address(std::vector<uint8_t>& out, const Address& a, bool last, bool digi = false);

// The frame's bytes: addresses with shifted callsigns and SSID bytes (last-address bit on the
// final one), control, PID when present, information. No checksum, as a KISS TNC delivers it.
std::vector<uint8_t> build_frame(const Frame& f);

// Appends the KISS form of one frame to `out`: FEND, command byte 0, the bytes with FEND and
// FESC escaped, FEND.
void kiss_encode(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out);

// Control bytes (P/F and sequence numbers 0).
inline constexpr uint8_t kUi = 0x03, kSabm = 0x2F, kDisc = 0x43, kUa = 0x63, kDm = 0x0F,
                         kFrmr = 0x87, kRr = 0x01, kRnr = 0x05, kRej = 0x09;
// An I frame's control byte.
uint8_t i_control(int nr, bool pf, int ns);
// An S frame's control byte from kRr, kRnr or kRej.
uint8_t s_control(uint8_t kind, int nr, bool pf);

// The satellites as the console knows them (index = SatelliteIndex) and their callsigns.
inline constexpr int kSatellites = 4;
inline constexpr const char* kSatelliteNames[kSatellites] = {"PACSAT", "DOVE", "WEBER", "LUSAT"};
inline constexpr int kSatelliteSsids[kSatellites] = {11, 1, 11, 11};
// Telemetry channels each satellite sends (0 .. n-1), at least up to 2Eh.
inline constexpr int kSatelliteChannels[kSatellites] = {60, 48, 54, 51};

// Information field offsets of the text status form ("BCR CNT: 5C TXPWR:0A 01 SB=80 ...").
inline constexpr int kStatusTextBcr = 9, kStatusTextTxPower = 18, kStatusTextTxBits = 21,
                     kStatusTextSbt = 27;

// What a status frame reports, in the raw form both status layouts carry.
struct StatusValues {
  uint8_t bcr = 0, tx_power = 0, tx_bits = 0, sbt = 0, lp = 0, hi = 0, bt = 0, scr = 0, wc = 0;
};

enum class Kind {
  telemetry,      // UI to TLM: 4 header bytes, then channel/raw pairs from frame byte 20
  status,         // UI to STATUS: binary (PACSAT) or text (the others)
  uptime,         // UI whose text holds "uptime"
  beacon,         // other UI text from a satellite
  digipeated_ui,  // UI from a ground station through digipeaters
  i_frame,
  rr,
  rnr,
  rej,
  sabm,
  ua,
  disc,
  dm,
  frmr,
};

// Short name of a kind ("telemetry", "rr", ...).
const char* kind_name(Kind k);

// One frame of the pass, with what it was meant to carry.
struct SimFrame {
  Kind kind = Kind::beacon;
  int satellite = 0;                                  // whose pass it belongs to
  Frame frame;
  std::vector<std::pair<uint8_t, uint8_t>> channels;  // telemetry: (channel, raw) in frame order
  StatusValues status;                                // status frames
  double time_s = 0;                                  // simulated seconds from the start when heard
};

// Frames of satellite passes, one satellite after another, repeatable from a seed. Each pass
// holds telemetry with drifting values, status and uptime frames, a beacon, a digipeated UI
// frame and a ground station's connected session (SABM, UA, I, RR, RNR, REJ, DISC, DM, FRMR).
class PassGenerator {
 public:
  // `satellites`: indexes 0-3 in the order their passes come round; empty means all four.
  explicit PassGenerator(uint32_t seed, std::vector<int> satellites = {});
  // The next frame.
  SimFrame next();

 private:
  uint32_t draw() { return static_cast<uint32_t>(rng_()); }
  void plan_pass();
  SimFrame telemetry();
  SimFrame status();
  SimFrame uptime();

  std::mt19937 rng_;
  std::vector<int> sats_;
  std::size_t sat_pos_ = 0;
  int sat_ = 0;
  std::vector<SimFrame> planned_;  // the rest of the current pass, back = next
  double t_ = 0;                   // simulated seconds since the start, advanced per frame
  uint32_t uptime_base_[kSatellites] = {};
  uint16_t seq_[kSatellites] = {};
  double phase_[kSatellites][64] = {};
};

// Parses a satellite list such as "PACSAT,dove" into indexes; false on an unknown name.
bool parse_satellites(const std::string& list, std::vector<int>& out);

}  // namespace satcon::sim
