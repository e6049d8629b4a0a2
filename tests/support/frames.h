// Test frames: AX.25 frames and their KISS form, built with the simulator's frame builder.
//
// Two flavours, as the callers want them: byte vectors for in-process tests, strings for bytes
// written to a pseudo-terminal or a socket. Callsigns longer than six characters are cut, SSIDs
// keep their low four bits; no frame carries a checksum, as a KISS TNC delivers none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiss/kiss.h"
#include "sim.h"

namespace satcon::support {

using Bytes = std::vector<uint8_t>;

// The simulator's frame in its parts (addresses, digipeaters, control, PID, information) and its
// builder: build_frame(Frame) gives addresses, control, PID when pid >= 0, information.
using sim::Address;
using sim::build_frame;
using sim::Frame;
// Control bytes (P/F and sequence numbers 0) and the I and S frame control builders.
using sim::i_control;
using sim::kDisc;
using sim::kDm;
using sim::kFrmr;
using sim::kRej;
using sim::kRnr;
using sim::kRr;
using sim::kSabm;
using sim::kUa;
using sim::kUi;
using sim::s_control;

// The bytes of a string.
Bytes text_bytes(std::string_view s);
// The string of some bytes.
std::string as_string(const Bytes& b);
// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// --- byte vectors ----------------------------------------------------------------------------

// One 7-byte address: the callsign padded with spaces and shifted left one bit, then the SSID
// byte 011ssss<last>.
Bytes address(std::string_view call, int ssid, bool last);
// A frame whose address field is `path`: destination, source, then digipeaters (at least two
// addresses); the PID byte only when pid >= 0.
Bytes ax25_path(const std::vector<Address>& path, uint8_t control, int pid, std::string_view info);
// A frame from src-ssid to dst-ssid; I and UI frames get PID F0h, the others none.
Bytes ax25(std::string_view src, int src_ssid, std::string_view dst, int dst_ssid, uint8_t control,
           const Bytes& info = {});
// A UI frame (PID F0h) from src-ssid to dst-0, through the digipeaters in `via`.
Bytes ui(std::string_view src, int src_ssid, std::string_view dst, std::string_view info,
         const std::vector<Address>& via = {});
// A telemetry frame from src-ssid to TLM-0: the four `header` bytes, then `pairs` (channel, raw,
// channel, raw, ...) from frame byte 20.
Bytes tlm(std::string_view src, const Bytes& pairs, int src_ssid = 1, std::string_view header = "TLM ");

// The program's own encoder: FEND, the command byte, the bytes with FEND and FESC escaped, FEND.
using satcon::kiss_encode;
// The KISS form of one frame; command 0 is a data frame of port 0.
Bytes kiss(const Bytes& frame, uint8_t command = 0);

// --- strings ---------------------------------------------------------------------------------

// A frame described by text fields, with the usual defaults: a UI frame from N0CALL to CQ.
struct Ax25Frame {
  std::string dest = "CQ";
  int dest_ssid = 0;
  std::string src = "N0CALL";
  int src_ssid = 0;
  std::vector<std::pair<std::string, int>> digis;  // digipeater path
  uint8_t control = 0x03;                          // UI
  std::optional<uint8_t> pid = 0xF0;               // only I and UI frames carry one
  std::string info;
};
// Its bytes: addresses, control, PID, information.
std::string ax25_frame(const Ax25Frame& f);
// One address as address() gives it, as a string.
std::string ax25_address(std::string_view call, int ssid, bool last);
// A UI frame (control 03h, PID F0h).
std::string ui_frame(std::string_view src, int src_ssid, std::string_view dest, int dest_ssid, std::string_view info);
// The KISS form of one frame.
std::string kiss(std::string_view frame, uint8_t command = 0);

}  // namespace satcon::support
