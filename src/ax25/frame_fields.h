// AX.25 address and control fields of a received frame, read without changing it.
#pragma once

#include <cstdint>

#include "tnc/frame_buffer.h"

namespace satcon {

inline constexpr int kAddressBytes = 7;
// The most 7-byte addresses a frame that fits FrameBuffer can hold.
inline constexpr int kMaxAddresses = kMaxFrameLength / kAddressBytes;

// One 7-byte address field as received: six callsign characters shifted left one bit (padded
// with spaces), then the SSID byte: bit 7 C (H on a digipeater), bits 4-1 the SSID, bit 0 set
// on the last address. Bit 0 of a callsign byte is the same extension bit, clear in a sound
// address (call_extension tells).
struct DecodedAddress {
  char call[6];  // shifted back, padding and all: not terminated
  uint8_t ssid;  // 0-15
  bool command;  // C or H bit
  bool last;     // the extension bit of the SSID byte
};

// The address bytes one at a time, for the frame text, which turns every address of every
// frame back in place.
inline constexpr char address_char(uint8_t b) { return static_cast<char>(b >> 1); }
inline constexpr uint8_t address_ssid(uint8_t ssid_byte) { return static_cast<uint8_t>((ssid_byte >> 1) & 0x0F); }
inline constexpr bool address_command(uint8_t ssid_byte) { return (ssid_byte & 0x80) != 0; }
inline constexpr bool address_last(uint8_t ssid_byte) { return (ssid_byte & 0x01) != 0; }

// Reads the seven bytes at `a`.
inline DecodedAddress decode_address(const uint8_t* a) {
  DecodedAddress d;
  for (int i = 0; i < 6; ++i) d.call[i] = address_char(a[i]);
  d.ssid = address_ssid(a[6]);
  d.command = address_command(a[6]);
  d.last = address_last(a[6]);
  return d;
}

// Whether a callsign byte of the address at `a` has its extension bit set.
inline bool call_extension(const uint8_t* a) {
  return ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) & 0x01) != 0;
}

// One address: the callsign with its padding left out, and the SSID.
struct AddressField {
  char call[7] = {};  // at most six characters, terminated
  int ssid = 0;       // 0-15
};

// What the control byte makes of a frame, in the frame text's terms; s_other and u_other are
// the S and U forms that the text shows nothing for.
enum class ControlKind { i, rr, rnr, rej, s_other, sabm, disc, dm, ua, frmr, ui, u_other };

// The fields of one frame, as the frame text reads them.
struct FrameFields {
  int address_count = 0;                 // destination, source, digipeaters (0: shorter than an address)
  AddressField addresses[kMaxAddresses];
  uint8_t control = 0;                   // 0 when the frame ends at its addresses, read as an I frame
  ControlKind kind = ControlKind::i;
  int nr = -1, ns = -1, pf = -1;         // -1 where the kind has none
  int pid = -1;                          // I and UI frames: the PID byte, -1 when the frame ends first
  int info_offset = 0;                   // the information field: I and UI after the PID, else after the control byte
  int info_len = 0;
};

// Reads the addresses (bounded as the frame text bounds them), the control byte and where the
// information lies, from the `len` bytes of an unformatted frame. Addresses past address_count
// are left as they were.
void parse_frame_fields(const uint8_t* bytes, int len, FrameFields& out);

// "I", "RR", "RNR", "REJ", "S", "SABM", "DISC", "DM", "UA", "FRMR", "UI", "U".
const char* control_kind_name(ControlKind kind);

// "CALL-SSID" with a decimal SSID into out (at most 9 characters and a terminator); its length.
int format_address(const AddressField& address, char (&out)[10]);

// A station's own address as AX.25 carries it, from "CALL" or "CALL-SSID": 1-6 letters and
// digits with at least one digit (upper-cased), an SSID 0-15 (0 when not given). False with
// the reason in `why` (one short phrase) when the text is not one.
bool parse_station_address(const char* text, AddressField& out, const char** why);

// The bytes of a UI command frame from `src` to `dst` without digipeaters: the addresses (SSID
// bytes with the reserved bits set, the command bit on the destination, the last-address bit on
// the source), control 03h, `pid`, the information. Its length, or -1 when it would not fit in
// `cap` bytes or a FrameBuffer.
int build_ui_frame(const AddressField& dst, const AddressField& src, uint8_t pid, const uint8_t* info, int info_len,
                   uint8_t* out, int cap);

}  // namespace satcon
