// AX.25 address and control fields, for machine-readable output beside the frame text.
//
// The classification follows the frame text exactly (control byte bit 0 clear: I; bits 1-0 01:
// S by bits 3-2; 11: U by bits 7-5, where 0 is DM unless bits 3-2 are clear, which makes UI),
// so a frame that the text calls DM is DM here too, whatever the AX.25 tables say of it.
#include "ax25/frame.h"

#include <cctype>
#include <cstring>

namespace satcon {

namespace {

// From the bytes themselves, not through decode_address: its copy of the whole address cost
// more than the rest of the fields together.
AddressField read_address(const uint8_t* a) {
  AddressField f;  // zeroed: the callsign is terminated however short
  int n = 0;
  for (int i = 0; i < kAddressBytes - 1; ++i) {
    const char c = address_char(a[i]);
    // Padding, and the 0 bytes the text leaves out as well.
    if (c != ' ' && c != '\0') f.call[n++] = c;
  }
  f.call[n] = '\0';
  f.ssid = address_ssid(a[kAddressBytes - 1]);
  return f;
}

}  // namespace

void parse_frame_fields(const uint8_t* bytes, int len, FrameFields& out) {
  // Everything but the address table, which is read only up to address_count: clearing all of
  // it for every frame cost more than reading the frame.
  out.control = 0;
  out.kind = ControlKind::i;
  out.nr = out.ns = out.pf = out.pid = -1;
  out.info_offset = out.info_len = 0;
  if (len < 0) len = 0;
  if (len > kMaxFrameLength) len = kMaxFrameLength;

  int n = 0;
  bool last = false;
  while (!last && n < kMaxAddresses && (n + 1) * kAddressBytes <= len) {
    const uint8_t* a = bytes + n * kAddressBytes;
    out.addresses[n] = read_address(a);
    last = address_last(a[kAddressBytes - 1]);
    ++n;
  }
  out.address_count = n;
  if (n == 0) return;

  const int c_off = n * kAddressBytes;
  const unsigned c = c_off < len ? bytes[c_off] : 0u;
  out.control = static_cast<uint8_t>(c);
  const int nr = static_cast<int>(c >> 5);
  const int pf = static_cast<int>((c >> 4) & 1);
  bool has_pid = false;
  if ((c & 1) == 0) {
    out.kind = ControlKind::i;
    out.nr = nr;
    out.ns = static_cast<int>((c >> 1) & 7);
    out.pf = pf;
    has_pid = true;
  } else if ((c & 3) == 1) {
    constexpr ControlKind kS[] = {ControlKind::rr, ControlKind::rnr, ControlKind::rej, ControlKind::s_other};
    out.kind = kS[(c >> 2) & 3];
    out.nr = nr;
    out.pf = pf;
  } else {
    constexpr ControlKind kU[] = {ControlKind::ui,  ControlKind::sabm,    ControlKind::disc,    ControlKind::ua,
                                  ControlKind::frmr, ControlKind::u_other, ControlKind::u_other, ControlKind::u_other};
    out.kind = nr == 0 && (c & 0x0C) != 0 ? ControlKind::dm : kU[nr];
    out.pf = pf;
    has_pid = out.kind == ControlKind::ui;
  }

  int info = c_off + 1;
  if (has_pid) {
    if (c_off + 1 < len) out.pid = bytes[c_off + 1];
    info = c_off + 2;
  }
  if (info > len) info = len;
  out.info_offset = info;
  out.info_len = len - info;
}

const char* control_kind_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::i: return "I";
    case ControlKind::rr: return "RR";
    case ControlKind::rnr: return "RNR";
    case ControlKind::rej: return "REJ";
    case ControlKind::s_other: return "S";
    case ControlKind::sabm: return "SABM";
    case ControlKind::disc: return "DISC";
    case ControlKind::dm: return "DM";
    case ControlKind::ua: return "UA";
    case ControlKind::frmr: return "FRMR";
    case ControlKind::ui: return "UI";
    case ControlKind::u_other: return "U";
  }
  return "U";
}

int format_address(const AddressField& address, char (&out)[10]) {
  int n = 0;
  for (int i = 0; i < 6 && address.call[i] != '\0'; ++i) out[n++] = address.call[i];
  out[n++] = '-';
  const int ssid = address.ssid & 0x0F;
  if (ssid >= 10) out[n++] = '1';
  out[n++] = static_cast<char>('0' + ssid % 10);
  out[n] = '\0';
  return n;
}

bool parse_station_address(const char* text, AddressField& out, const char** why) {
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  AddressField a;
  int n = 0;
  bool digit = false;
  const char* p = text;
  for (; *p != '\0' && *p != '-'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) || c > 0x7F) return fail("a callsign is letters and digits only");
    if (n == 6) return fail("a callsign has at most 6 characters");
    digit = digit || std::isdigit(c);
    a.call[n++] = static_cast<char>(std::toupper(c));
  }
  if (n == 0) return fail("the callsign is empty");
  if (!digit) return fail("a callsign has at least one digit");
  if (*p == '-') {
    ++p;
    int ssid = 0, digits = 0;
    for (; *p != '\0'; ++p) {
      if (!std::isdigit(static_cast<unsigned char>(*p)) || digits == 2) return fail("the SSID is a number 0-15");
      ssid = ssid * 10 + (*p - '0');
      ++digits;
    }
    if (digits == 0 || ssid > 15) return fail("the SSID is a number 0-15");
    a.ssid = ssid;
  }
  out = a;
  return true;
}

namespace {

void put_address(uint8_t* out, const AddressField& a, uint8_t bits) {
  bool ended = false;
  for (int i = 0; i < 6; ++i) {
    ended = ended || a.call[i] == '\0';
    out[i] = static_cast<uint8_t>((ended ? ' ' : a.call[i]) << 1);
  }
  out[6] = static_cast<uint8_t>(0x60 | ((a.ssid & 0x0F) << 1) | bits);
}

}  // namespace

int build_ui_frame(const AddressField& dst, const AddressField& src, uint8_t pid, const uint8_t* info, int info_len,
                   uint8_t* out, int cap) {
  const int len = 2 * kAddressBytes + 2 + info_len;
  if (info_len < 0 || len > cap || len > kMaxFrameLength) return -1;
  put_address(out, dst, 0x80);
  put_address(out + kAddressBytes, src, 0x01);
  out[14] = 0x03;
  out[15] = pid;
  if (info_len > 0) std::memcpy(out + 16, info, static_cast<std::size_t>(info_len));
  return len;
}

}  // namespace satcon
