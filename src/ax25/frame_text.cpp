// AX.25 frame text.
//
// Frame layout (no flags, no checksum): 7-byte addresses, destination first, then source, then
// up to eight digipeaters. Each address is six callsign characters shifted left one bit and an
// SSID byte whose bits 4-1 hold the SSID and whose bit 0 marks the last address. After the
// addresses come the control byte, for I and UI frames the PID byte, then the information field.
//
// The frame is rewritten in place so that later readers (the decoders) see plain characters:
// callsigns shifted back, SSID bytes turned into hex digit characters, a 0 after the frame.
//
// Worst case of the text: header 18 ("CCCCCC-S>CCCCCC-S "), I-frame line 23 or UTC line 25,
// information at most 283 bytes (a 299-byte frame with two addresses), one added line end:
// 327 characters, inside FrameText. A one-address frame has 7 more information bytes but a
// header 8 shorter. Every write is bounded by the room left all the same.
#include "ax25/frame.h"

#include <cstdio>
#include <cstring>

namespace satcon {

namespace {

constexpr int kAddressSize = 7;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Bounded writer into FrameText, by plain copies: formatted printing was most of the time of a
// frame. The text is terminated and `len` set when the writer goes out of scope.
class TextWriter {
 public:
  explicit TextWriter(FrameText& t) : t_(t), p_(t.text), end_(t.text + sizeof t.text - 1) {}
  ~TextWriter() {
    *p_ = '\0';
    t_.len = static_cast<std::size_t>(p_ - t_.text);
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void put(char c) {
    if (p_ < end_) *p_++ = c;
  }
  void append(const char* s, std::size_t n) {
    const auto room = static_cast<std::size_t>(end_ - p_);
    if (n > room) n = room;
    std::memcpy(p_, s, n);
    p_ += n;
  }
  template <std::size_t N>
  void append(const char (&s)[N]) {
    append(s, N - 1);
  }
  // A terminated string, as far as it fits.
  void append_string(const char* s) { append(s, strnlen(s, static_cast<std::size_t>(end_ - p_))); }
  // "%1u" of a value that is one digit.
  void digit(unsigned v) { put(static_cast<char>('0' + v % 10)); }
  // "%2X" of a byte.
  void hex2(unsigned v) {
    put(v >= 16 ? kHexDigits[(v >> 4) & 15] : ' ');
    put(kHexDigits[v & 15]);
  }

  char last() const { return p_ == t_.text ? '\0' : p_[-1]; }

 private:
  FrameText& t_;
  char* p_;
  char* end_;  // the last byte, kept for the terminator
};

// Shifts the six callsign bytes of the address at `off` right and turns its SSID byte into a
// hex digit character; returns whether the SSID byte marked the last address.
bool decode_address_in_place(uint8_t* bytes, int off) {
  for (int i = 0; i < kAddressSize - 1; ++i) bytes[off + i] = static_cast<uint8_t>(address_char(bytes[off + i]));
  const uint8_t ssid = bytes[off + kAddressSize - 1];
  bytes[off + kAddressSize - 1] = static_cast<uint8_t>(kHexDigits[address_ssid(ssid)]);
  return address_last(ssid);
}

// A decoded address as "CALL-S". Spaces (padding) are left out, and so are 0 bytes, which
// would otherwise end the text early.
void put_address(TextWriter& w, const uint8_t* bytes, int off) {
  for (int i = 0; i < kAddressSize - 1; ++i) {
    char c = static_cast<char>(bytes[off + i]);
    if (c != ' ' && c != '\0') w.put(c);
  }
  w.put('-');
  w.put(static_cast<char>(bytes[off + kAddressSize - 1]));
}

// Carriage returns become line feeds up to the string's terminator.
void cr_to_lf(uint8_t* s) {
  for (; *s != 0; ++s) {
    if (*s == '\r') *s = '\n';
  }
}

struct UtcLineCache {
  std::time_t t = 0;
  bool valid = false;
  char line[26] = {};
};

}  // namespace

void format_utc_line(std::time_t t, char (&buf)[26]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // A time that gmtime cannot break down, or whose year needs more than four digits, keeps the
  // line's 25-character shape rather than growing or vanishing.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900 ||
      tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    std::snprintf(buf, sizeof buf, "%s", "??? ??? ?? ??:??:?? ????\n");
    return;
  }
  // The fields are in range after the checks above; the bounds only let the compiler see that
  // the line fits.
  auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
  std::snprintf(buf, sizeof buf, "%.3s %.3s %02u %02u:%02u:%02u %04u\n", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                two(tm.tm_mday), two(tm.tm_hour), two(tm.tm_min), two(tm.tm_sec),
                static_cast<unsigned>(tm.tm_year + 1900) % 10000u);
}

void put_ms_time_line(FrameText& text, int64_t ms) {
  static constexpr char kNoCalendar[] = "??? ??? ?? ??:??:?? ????";
  constexpr std::size_t kWidth = sizeof kNoCalendar - 1;
  const char* at = std::strstr(text.text, kNoCalendar);
  if (at == nullptr) return;
  char line[kWidth + 8];
  std::snprintf(line, sizeof line, "%-*lld", static_cast<int>(kWidth), static_cast<long long>(ms));
  // The number and its unit, in the line's 24 columns (a 64-bit number takes at most 20).
  char* end = std::strchr(line, ' ');
  if (end != nullptr && end + 3 <= line + kWidth) std::memcpy(end, " ms", 3);
  std::memcpy(text.text + (at - text.text), line, kWidth);
}

FrameInfo format_frame(FrameBuffer& buffer, int len, FrameText& text, int& info_ptr, std::time_t now) {
  uint8_t* b = buffer.bytes;
  if (len < 0) len = 0;
  if (len > kMaxFrameLength) len = kMaxFrameLength;
  b[len] = 0;

  TextWriter w(text);
  FrameInfo result;

  // Addresses, bounded at len: a frame that never marks its last address stops at the last
  // whole address that fits, and what follows is read as control, PID and information.
  int n = 0;
  bool last = false;
  while (!last && (n + 1) * kAddressSize <= len) {
    last = decode_address_in_place(b, n * kAddressSize);
    ++n;
  }
  // Not even a destination: nothing to show.
  if (n == 0) return result;

  // With one address the source bytes were not decoded (they hold the control byte and what
  // follows), so the header shows no source.
  if (n >= 2) put_address(w, b, kAddressSize);
  w.put('>');
  put_address(w, b, 0);
  w.put(' ');

  const int c_off = n * kAddressSize;  // <= len, and b[len] is 0
  const unsigned c = b[c_off];
  // A frame that ends before its PID or information shows PID 0 and an empty string: both
  // then start at the 0 stored at len.
  const unsigned pid = c_off + 1 <= len ? b[c_off + 1] : 0;
  const int info_off = c_off + 2 <= len ? c_off + 2 : len;
  const unsigned nr = c >> 5;
  const unsigned pf = (c >> 4) & 1;
  const unsigned ns = (c >> 1) & 7;

  if ((c & 1) == 0) {
    cr_to_lf(b + info_off);
    // "NR=%1u P/F=%1u NS=%1u PID=%2X\n%s"
    w.append("NR=");
    w.digit(nr);
    w.append(" P/F=");
    w.digit(pf);
    w.append(" NS=");
    w.digit(ns);
    w.append(" PID=");
    w.hex2(pid);
    w.put('\n');
    w.append_string(reinterpret_cast<const char*>(b + info_off));
    if (w.last() != '\n') w.put('\n');
    result.info = info_off;
  } else if ((c & 3) == 1) {
    switch (c & 0x0C) {
      case 0x00: w.append("RR"); break;
      case 0x04: w.append("RNR"); break;
      case 0x08: w.append("REJ"); break;
      default: break;  // 0Ch: no such S frame; the header stands alone
    }
    // "%s NR=%1u P/F=%1u\n"
    if ((c & 0x0C) != 0x0C) {
      w.append(" NR=");
      w.digit(nr);
      w.append(" P/F=");
      w.digit(pf);
      w.put('\n');
    }
  } else {
    switch (nr) {
      case 0:
        if ((c & 0x0C) != 0) {
          w.append(" DM\n");
        } else {
          // UI frames are most of the traffic and mostly arrive within the same second, so the
          // time line is broken down once per second.
          thread_local UtcLineCache cache;
          if (!cache.valid || cache.t != now) {
            format_utc_line(now, cache.line);
            cache.t = now;
            cache.valid = true;
          }
          cr_to_lf(b + info_off);
          w.append(cache.line, sizeof cache.line - 1);
          w.append_string(reinterpret_cast<const char*>(b + info_off));
          if (w.last() != '\n') w.put('\n');
          result.info = info_off;
          info_ptr = info_off;
        }
        break;
      case 1: w.append(" SABM\n"); break;
      case 2: w.append(" DISC\n"); break;
      case 3: w.append(" UA\n"); break;
      case 4: w.append(" FRMR"); break;
      default: break;  // 5-7: nothing
    }
  }
  return result;
}

int find_text(const FrameText& text, const char* needle) {
  if (needle == nullptr) return -1;
  return find_text(text, needle, std::strlen(needle));
}

int find_text(const FrameText& text, const char* needle, std::size_t n) {
  const std::size_t hay_len = text.len < sizeof text.text ? text.len : sizeof text.text - 1;
  if (n == 0) return 0;
  if (n > hay_len) return -1;
  // The needles are short names and markers that are mostly absent: skipping to each candidate
  // first character with memchr beats a general search over a short text.
  const char* p = text.text;
  const char* const last = text.text + (hay_len - n);
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return -1;
    if (std::memcmp(p + 1, needle + 1, n - 1) == 0) return static_cast<int>(p - text.text);
    ++p;
  }
  return -1;
}

}  // namespace satcon
