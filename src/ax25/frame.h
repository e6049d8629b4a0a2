// AX.25 frames as received: the address and control fields read without changing the bytes,
// the text of a frame (header "SRC-s>DST-d ", then the control field and information rendered),
// and the received frame read once from the deframer's bytes: the bytes as received (captures,
// the archive and the servers take them), the text the monitor shows and the copy of the frame
// the decoders read, its fields, and the text searches that tell what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "clock/clock.h"
#include "kiss/kiss.h"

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

// Enough for the longest text of a frame that fits FrameBuffer, terminator included.
inline constexpr int kFrameTextSize = 336;

struct FrameText {
  char text[kFrameTextSize] = {};
  std::size_t len = 0;  // strlen(text)
};

// What format_frame learnt about the frame beyond its text.
struct FrameInfo {
  int info = -1;          // offset of this frame's information field in the buffer (I and UI frames), else -1
};

// Fills `text` from the `len`-byte frame in `buffer` and changes the buffer in place (the byte
// at len becomes 0, callsigns shifted down, SSID bytes become hex digits, CR becomes LF in the
// information of I and UI frames). `now` is the UTC time for the time line of UI frames.
// Sets `info_ptr` for UI frames and leaves it alone otherwise.
FrameInfo format_frame(FrameBuffer& buffer, int len, FrameText& text, int& info_ptr, std::time_t now);

// The 25-character "Tue Jan 01 00:00:00 1970\n" form of `t` as UTC, into buf (26 bytes).
void format_utc_line(std::time_t t, char (&buf)[26]);

// For a time without a calendar text (has_calendar_text): the time line that format_frame wrote into `text` for a UI frame
// gets the milliseconds ("253402300800000 ms"), padded to the line's shape.
void put_ms_time_line(FrameText& text, int64_t ms);

// Plain substring search of the frame text (">TLM", ">STATUS", "uptime", satellite names).
// Returns the offset of the first match, or -1.
int find_text(const FrameText& text, const char* needle);
// The same for a needle of `n` bytes (no strlen: the markers' and names' lengths are known).
int find_text(const FrameText& text, const char* needle, std::size_t n);

// What the decoders take a frame for. The screens test the markers in their own order: the live
// view and satcon-decode ">TLM", then ">STATUS" (then "uptime" for the view's line); the replay
// ">TLM", then "uptime", then ">STATUS", so there an uptime line goes before a status marker.
enum class FrameKind { other, telemetry, status };
enum class KindOrder { live, replay };

class Frame {
 public:
  // The names named() looks for, in order (the satellites' names); at most kMaxNames are kept.
  static constexpr int kMaxNames = 8;
  Frame() = default;
  Frame(const char* const* names, int count);

  // Reads the `len`-byte frame in `bytes` (the deframer's or a capture reader's buffer), timed
  // `time_ms` (ms since 1970 UTC), a time recorded with the frame or the time it was taken.
  // With `keep_raw` the bytes stay as received and are copied once into the frame's own buffer
  // for formatting; without, they are formatted in place and raw() must not be read (a reader
  // that needs no received bytes saves the copy). `bytes` must outlive the frame's use.
  // Inline: it runs for every frame of every program.
  void read(FrameBuffer& bytes, int len, int64_t time_ms, bool recorded, bool keep_raw) {
    if (len < 0) len = 0;
    if (len > kMaxFrameLength) len = kMaxFrameLength;
    len_ = len;
    time_ms_ = time_ms;
    recorded_ = recorded;
    FrameBuffer* formatted = &bytes;
    raw_ = nullptr;
    if (keep_raw) {
      copy_frame_bytes(own_.bytes, bytes.bytes, len);
      formatted = &own_;
      raw_ = bytes.bytes;
    }
    formatted_ = formatted;
    // The time line's second: the one the millisecond falls in, also before 1970.
    const auto second = static_cast<std::time_t>(time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0));
    info_ = format_frame(*formatted, len, text_, last_ui_info_, second);
    calendared_ = has_calendar_text(time_ms);
    if (!calendared_) put_ms_time_line(text_, time_ms);
    fields_read_ = false;
    tlm_ = status_ = uptime_ = named_ = kUnsearched;
  }

  int length() const { return len_; }
  int64_t time_ms() const { return time_ms_; }
  bool time_recorded() const { return recorded_; }
  // False for a time outside the years 0-9999: the UI time line then holds its milliseconds.
  bool calendared() const { return calendared_; }

  // The bytes as received (keep_raw only).
  const uint8_t* raw() const { return raw_; }
  // The frame as format_frame leaves it, which the decoders read: callsigns shifted down, SSID
  // bytes as hex digits, CR made LF in the information of I and UI frames up to the first 00h,
  // a 0 after the frame.
  const FrameBuffer& formatted() const { return *formatted_; }
  // The text the monitor shows and the text capture takes.
  const FrameText& text() const { return text_; }
  // Where the information of an I or UI frame starts in formatted(), else -1.
  int info() const { return info_.info; }
  // The information offset of the latest UI frame read (the console's info pointer).
  int last_ui_info() const { return last_ui_info_; }

  // Addresses with digipeaters, control class, N(R)/N(S)/P/F, PID and the information field,
  // read from the received bytes on first use (keep_raw only).
  const FrameFields& fields() const;

  // The offset in text() of ">TLM", ">STATUS", "uptime", or -1; each searched at most once.
  int tlm_at() const { return searched(tlm_, ">TLM"); }
  int status_at() const { return searched(status_, ">STATUS"); }
  int uptime_at() const { return searched(uptime_, "uptime"); }
  // The first of the names, in their order, that the text holds; the count of names for none.
  int named() const;
  // The one test of what the frame is, in the order of the screen asking. Inline: every screen
  // asks it of every frame.
  FrameKind kind(KindOrder order) const {
    if (tlm_at() >= 0) return FrameKind::telemetry;
    if (order == KindOrder::replay && uptime_at() >= 0) return FrameKind::other;
    return status_at() >= 0 ? FrameKind::status : FrameKind::other;
  }

 private:
  static constexpr int kUnsearched = -2;
  template <std::size_t N>
  int searched(int& cache, const char (&needle)[N]) const {
    if (cache == kUnsearched) cache = find_text(text_, needle, N - 1);
    return cache;
  }

  const char* names_[kMaxNames] = {};
  std::size_t name_lens_[kMaxNames] = {};
  int name_count_ = 0;

  FrameBuffer own_;  // the formatted copy when the received bytes are kept
  const uint8_t* raw_ = nullptr;
  const FrameBuffer* formatted_ = &own_;
  int len_ = 0;
  int64_t time_ms_ = 0;
  bool recorded_ = false;
  bool calendared_ = true;
  FrameText text_;
  FrameInfo info_;
  int last_ui_info_ = -1;

  // Filled on first use for this frame.
  mutable FrameFields fields_;
  mutable bool fields_read_ = false;
  mutable int tlm_ = kUnsearched;
  mutable int status_ = kUnsearched;
  mutable int uptime_ = kUnsearched;
  mutable int named_ = kUnsearched;
};

}  // namespace satcon
