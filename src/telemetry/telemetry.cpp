// Telemetry frames: pairs of channel number and raw byte from offset 20 (the fifth byte of the
// information field behind two addresses). Status frames: PACSAT sends binary bytes at fixed
// frame offsets, the others two-digit hex numbers at fixed places of the information text.
#include "telemetry/telemetry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace satcon {

namespace {

constexpr int kFirstPair = 20;

// A grid field is the cell padded to 25 characters, then three blanks ("%-25.25s   ").
constexpr int kCellWidth = kCellTextSize - 1;
constexpr int kFieldWidth = kCellWidth + 3;
constexpr int kNameWidth = 14;
constexpr int kValueWidth = 7;

constexpr int kChBatteryCharge = 0x23;  // starts a new set of sums
constexpr int kChArrayFirst = 0x26;
constexpr int kChArrayLast = 0x2B;
constexpr int kChIfb = 0x2D;
constexpr int kChBatteryExtra = 0x2E;

float pos(float y) { return y > 0.0f ? y : 0.0f; }

// A sum that is zero prints as 0.000, also when it came from negating zero.
float shown(float v) { return v == 0.0f ? 0.0f : v; }

// Frame bytes as the decoders see them: past the frame they read as 0, which is what a short
// status frame shows for the fields it does not reach.
class FrameBytes {
 public:
  FrameBytes(const FrameBuffer& buffer, int len)
      : b_(buffer.bytes), len_(len < 0 ? 0 : len > kMaxFrameLength ? kMaxFrameLength : len) {}
  int len() const { return len_; }
  unsigned at(int offset) const { return offset >= 0 && offset < len_ ? b_[offset] : 0u; }

 private:
  const uint8_t* b_;
  int len_;
};

bool is_blank(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The number at `offset` of the information text: blanks skipped, then at most two hex digits.
// 0 when the frame has no information field, the text ends before the field, or no digit follows.
unsigned text_field(const FrameBytes& frame, int info, int offset) {
  if (info < 0) return 0;
  // The information text ends at its first zero byte or at the end of the frame.
  int end = info;
  while (end < frame.len() && frame.at(end) != 0) ++end;
  int p = info + offset;
  while (p < end && is_blank(frame.at(p))) ++p;
  unsigned value = 0;
  for (int digits = 0; digits < 2 && p < end && hex_value(frame.at(p)) >= 0; ++digits, ++p) {
    value = value * 16 + static_cast<unsigned>(hex_value(frame.at(p)));
  }
  return value;
}

void set_text_len(FrameText& text, int n) {
  if (n < 0) n = 0;
  if (n >= kFrameTextSize) n = kFrameTextSize - 1;
  text.len = static_cast<std::size_t>(n);
}

// Longest "%.3f" of a float: sign, 39 integer digits, point, 3 decimals; wider than any field.
constexpr int kFixedMax = 1 + (std::numeric_limits<float>::max_exponent10 + 1) + 1 + 3;

// Writes y as "%*.3f" prints it with `width` (at most kFixedMax) to `p`, which has room for
// kFixedMax characters, and returns the end. By hand because printf's %f would be most of a
// frame's decoding time. to_chars gives printf's digits for finite values; NaN and infinity are
// spelled here so that a NaN's sign shows as glibc shows it, whatever to_chars does with it.
char* put_fixed3(float y, int width, char* p) {
  char value[kFixedMax];
  int n = 0;
  const char* special = nullptr;
  if (std::isnan(y)) special = std::signbit(y) ? "-nan" : "nan";
  if (std::isinf(y)) special = y < 0 ? "-inf" : "inf";
  if (special != nullptr) {
    n = static_cast<int>(std::strlen(special));
    std::memcpy(value, special, static_cast<std::size_t>(n));
  } else if (const double k = static_cast<double>(y) * 1000.0; std::fabs(k) < 1e15) {
    // y * 1000 is exact in a double (24 bits of float times 10 bits), so rounding it to an
    // integer, ties to even as printf rounds, gives printf's digits with integer arithmetic.
    const double q = std::nearbyint(k);
    auto units = static_cast<uint64_t>(std::fabs(q));
    char digits[24];
    int d = 0;
    for (int i = 0; i < 3; ++i, units /= 10) digits[d++] = static_cast<char>('0' + units % 10);
    digits[d++] = '.';
    do {
      digits[d++] = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
    // printf keeps the sign of a negative value that rounds to zero ("-0.000").
    if (std::signbit(q)) digits[d++] = '-';
    while (d > 0) value[n++] = digits[--d];
  } else {
    const auto r = std::to_chars(value, value + sizeof value, static_cast<double>(y), std::chars_format::fixed, 3);
    if (r.ec == std::errc{}) n = static_cast<int>(r.ptr - value);
  }
  const int pad = std::clamp(width - n, 0, kFixedMax - n);
  std::memset(p, ' ', static_cast<std::size_t>(pad));
  std::memcpy(p + pad, value, static_cast<std::size_t>(n));
  return p + pad + n;
}

char* put_text(std::string_view text, char* p) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Room for a whole cell before its cut, and for the padded grid field.
constexpr int kCellLineSize = std::max(kNameWidth + 1 + kFixedMax + 2, kFieldWidth);

// The cell text "%-14.14s %7.3f %c" cut to 25 characters, at the start of `line` without a
// terminator (what lies past the cut is left over). Returns its length.
int format_cell(const char* name, float y, char unit, char (&line)[kCellLineSize]) {
  // The name ends at its NUL, as %.14s reads it.
  int name_len = 0;
  while (name_len < kNameWidth && name[name_len] != '\0') ++name_len;
  std::memcpy(line, name, static_cast<std::size_t>(name_len));
  std::memset(line + name_len, ' ', static_cast<std::size_t>(kNameWidth + 1 - name_len));
  char* p = put_fixed3(y, kValueWidth, line + kNameWidth + 1);
  *p++ = ' ';
  *p++ = unit;
  return std::min(static_cast<int>(p - line), kCellWidth);
}

// "Total Array C=%6.3f Bat Ch Cur=%6.3f Ifb=%6.3f I+10V=%6.3f" of the shown sums.
void put_totals_line(const CurrentTotals& totals, TextScreen& screen) {
  constexpr std::string_view kLabels[] = {"Total Array C=", " Bat Ch Cur=", " Ifb=", " I+10V="};
  const float values[] = {totals.total_array_c, totals.bat_ch_cur, totals.ifb, totals.i_plus_10v};
  char line[4 * (14 + kFixedMax)];  // no label is longer than 14
  char* p = line;
  for (int i = 0; i < 4; ++i) {
    p = put_text(kLabels[i], p);
    p = put_fixed3(shown(values[i]), 6, p);
  }
  screen.put_stdout(std::string_view(line, static_cast<std::size_t>(p - line)));
}

// decode_tlm_channel without the terminator: the cell's length, 0 for a channel not shown.
int channel_cell(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals, char (&line)[kCellLineSize]) {
  if (ch < 0 || ch >= kChannelCount || table.records[ch].loaded != 1) return 0;
  ChannelRecord& rec = table.records[ch];
  rec.last_raw = raw;

  const float x = static_cast<float>(raw);
  const float y = ((rec.c * x) + rec.b) * x + rec.a;

  switch (ch) {
    case kChBatteryCharge:
      totals.bat_ch_cur = -pos(y);
      totals.i_plus_10v = pos(y);
      break;
    case kChArrayFirst:
      totals.total_array_c = pos(y);
      break;
    case kChIfb:
      totals.ifb = pos(y) - totals.total_array_c;
      totals.i_plus_10v -= totals.ifb;
      break;
    case kChBatteryExtra:
      totals.bat_ch_cur += pos(y);
      break;
    default:
      if (ch > kChArrayFirst && ch <= kChArrayLast) totals.total_array_c += pos(y);
      break;
  }

  // Empty units would put a NUL into the cell and cut it short; a blank shows the same.
  const char unit = rec.units[0] != '\0' ? rec.units[0] : ' ';
  return format_cell(rec.name, y, unit, line);
}

}  // namespace

void decode_tlm_channel(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals,
                        char (&cell)[kCellTextSize]) {
  char line[kCellLineSize];
  const int len = channel_cell(ch, raw, table, totals, line);
  std::memcpy(cell, line, static_cast<std::size_t>(len));
  cell[len] = '\0';
}

void decode_tlm_frame(const FrameBuffer& buffer, int len, ChannelTable& table, CurrentTotals& totals,
                      TextScreen& screen) {
  const FrameBytes frame(buffer, len);
  bool totals_due = false;
  char line[kCellLineSize];
  for (int i = kFirstPair; i < frame.len(); i += 2) {
    const int ch = static_cast<int>(frame.at(i));
    // An odd last channel number pairs with the 0 stored after the frame.
    const auto raw = static_cast<uint8_t>(frame.at(i + 1));
    screen.gotoxy(2 + ch / 3, 1 + 26 * (ch % 3));
    if (ch == kChBatteryCharge) {
      totals_due = true;
      totals = CurrentTotals{};
    }
    const int n = channel_cell(ch, raw, table, totals, line);
    std::memset(line + n, ' ', static_cast<std::size_t>(kFieldWidth - n));
    screen.put_stdout(std::string_view(line, kFieldWidth));
  }
  if (totals_due) {
    screen.gotoxy(24, 10);
    put_totals_line(totals, screen);
  }
}

void decode_status_frame(const FrameBuffer& buffer, int len, int info, int current_satellite,
                         FrameText& text, TextScreen& screen) {
  const FrameBytes frame(buffer, len);
  screen.gotoxy(25, 1);
  screen.write("                                    ");
  screen.gotoxy(25, 1);

  int n = 0;
  switch (current_satellite) {
    case kPacsat: {
      const unsigned tx = frame.at(27);
      n = std::snprintf(text.text, kFrameTextSize,
                        "TXA:%1u TXB:%1u TX Pwr:%1X SbT:%1X BCR:%2X SCR:%1X LP:%1X HI:%1X BT:%2X WC:%2X",
                        1 - (tx & 1u), 1 - ((tx >> 1) & 1u), frame.at(26) & 0x0Fu,
                        1 - ((frame.at(29) >> 7) & 1u), frame.at(23), frame.at(35), frame.at(32),
                        frame.at(33), frame.at(34), frame.at(36));
      break;
    }
    case kDove: {
      // A frame that is not a UI frame reads its own information field; without one the text
      // fields show 0.
      const unsigned tx = text_field(frame, info, 21);
      n = std::snprintf(text.text, kFrameTextSize, "TXA:%1u TXB:%1u TX Pwr:%1X SbT:%1X BCR:%2X",
                        tx & 1u, (tx >> 1) & 1u, text_field(frame, info, 18) & 0x0Fu,
                        1 - ((text_field(frame, info, 27) >> 7) & 1u), text_field(frame, info, 9));
      break;
    }
    case kWeber:
    case kLusat: {
      const unsigned tx = text_field(frame, info, 21);
      n = std::snprintf(text.text, kFrameTextSize, "TXA:%1u TXB:%1u TX Pwr:%1X, BCR:%2X",
                        1 - (tx & 1u), 1 - ((tx >> 1) & 1u), text_field(frame, info, 18) & 0x0Fu,
                        text_field(frame, info, 9));
      break;
    }
    default:
      // No satellite yet: the blanked row is all there is.
      return;
  }
  set_text_len(text, n);
  screen.write(std::string_view(text.text, text.len));
}

}  // namespace satcon
