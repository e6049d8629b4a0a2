// Telemetry frames: pairs of channel number and raw byte from offset 20 (the fifth byte of the
// information field behind two addresses). Status frames: PACSAT sends binary bytes at fixed
// frame offsets, the others two-digit hex numbers at fixed places of the information text.
#include "telemetry/telemetry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace satcon {

namespace {

constexpr int kFirstPair = 20;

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

// One pair: the channel's value from its table, looked up, never computed here.
TlmValue pair_value(const ChannelTable& table, int ch, uint8_t raw) {
  if (ch < 0 || ch >= kChannelCount || table.records[ch].loaded != 1) return {ch, raw, false, 0.0f, nullptr};
  return {ch, raw, true, table.cells[ch].value[raw], &table.records[ch]};
}

// Calls f with every pair from byte 20, in frame order, while it gives true: the one walk over
// a frame's pairs that the grid and the values share.
template <typename F>
void for_each_pair(const FrameBuffer& buffer, int len, const ChannelTable& table, F&& f) {
  const FrameBytes frame(buffer, len);
  for (int i = kFirstPair; i < frame.len(); i += 2) {
    // An odd last channel number pairs with the 0 stored after the frame.
    if (!f(pair_value(table, static_cast<int>(frame.at(i)), static_cast<uint8_t>(frame.at(i + 1))))) return;
  }
}

// The sums that channel `ch` with value y changes.
void add_to_totals(int ch, float y, CurrentTotals& totals) {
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
}

// "%6.3f" of v appended at p, which has room for kFixed3Max characters. to_chars with a
// precision is specified to give printf's digits, infinities and NaNs, at a fraction of the
// cost of printf for a line written with every full telemetry frame.
constexpr int kFixed3Max = 1 + 39 + 1 + 3;  // sign, the digits of the largest float, point, decimals
char* put_fixed3(double v, char* p) {
  char digits[kFixed3Max];
  const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 3);
  const auto n = r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - digits) : 0;
  constexpr std::size_t kWidth = 6;
  if (n < kWidth) {
    std::memset(p, ' ', kWidth - n);
    p += kWidth - n;
  }
  std::memcpy(p, digits, n);
  return p + n;
}

// "Total Array C=%6.3f Bat Ch Cur=%6.3f Ifb=%6.3f I+10V=%6.3f" of the shown sums.
void put_totals_line(const CurrentTotals& totals, TextScreen& screen) {
  constexpr std::string_view kLabels[] = {"Total Array C=", " Bat Ch Cur=", " Ifb=", " I+10V="};
  const float sums[] = {totals.total_array_c, totals.bat_ch_cur, totals.ifb, totals.i_plus_10v};
  char line[4 * (14 + kFixed3Max)];  // no label is longer than 14
  char* p = line;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(p, kLabels[i].data(), kLabels[i].size());
    p = put_fixed3(static_cast<double>(shown(sums[i])), p + kLabels[i].size());
  }
  screen.put_stdout(std::string_view(line, static_cast<std::size_t>(p - line)));
}

// The field of a channel without a cell.
constexpr char kBlankField[kCellFieldWidth + 1] = "                            ";
static_assert(sizeof kBlankField == kCellFieldWidth + 1);

}  // namespace

int tlm_frame_values(const FrameBuffer& buffer, int len, const ChannelTable& table, TlmValue* out, int max) {
  if (max <= 0) return 0;
  int n = 0;
  for_each_pair(buffer, len, table, [&](const TlmValue& v) {
    out[n++] = v;
    return n < max;
  });
  return n;
}

int status_frame_fields(const FrameBuffer& buffer, int len, int info, int current_satellite, StatusField* out,
                        int max) {
  const FrameBytes frame(buffer, len);
  StatusField f[kMaxStatusFields];
  int n = 0;
  switch (current_satellite) {
    case kPacsat: {
      const unsigned tx = frame.at(27);
      f[n++] = {"TXA", 1 - (tx & 1u)};
      f[n++] = {"TXB", 1 - ((tx >> 1) & 1u)};
      f[n++] = {"TX Pwr", frame.at(26) & 0x0Fu};
      f[n++] = {"SbT", 1 - ((frame.at(29) >> 7) & 1u)};
      f[n++] = {"BCR", frame.at(23)};
      f[n++] = {"SCR", frame.at(35)};
      f[n++] = {"LP", frame.at(32)};
      f[n++] = {"HI", frame.at(33)};
      f[n++] = {"BT", frame.at(34)};
      f[n++] = {"WC", frame.at(36)};
      break;
    }
    case kDove: {
      // A frame that is not a UI frame reads its own information field; without one the text
      // fields are 0.
      const unsigned tx = text_field(frame, info, 21);
      f[n++] = {"TXA", tx & 1u};
      f[n++] = {"TXB", (tx >> 1) & 1u};
      f[n++] = {"TX Pwr", text_field(frame, info, 18) & 0x0Fu};
      f[n++] = {"SbT", 1 - ((text_field(frame, info, 27) >> 7) & 1u)};
      f[n++] = {"BCR", text_field(frame, info, 9)};
      break;
    }
    case kWeber:
    case kLusat: {
      const unsigned tx = text_field(frame, info, 21);
      f[n++] = {"TXA", 1 - (tx & 1u)};
      f[n++] = {"TXB", 1 - ((tx >> 1) & 1u)};
      f[n++] = {"TX Pwr", text_field(frame, info, 18) & 0x0Fu};
      f[n++] = {"BCR", text_field(frame, info, 9)};
      break;
    }
    default:
      break;
  }
  n = std::clamp(n, 0, std::max(max, 0));
  std::copy(f, f + n, out);
  return n;
}

void decode_tlm_channel(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals,
                        char (&cell)[kCellTextSize]) {
  const TlmValue v = pair_value(table, ch, raw);
  if (!v.calibrated) {
    cell[0] = '\0';
    return;
  }
  table.records[ch].last_raw = raw;
  add_to_totals(ch, v.value, totals);
  const ChannelCells& cells = table.cells[ch];
  std::memcpy(cell, cells.field[raw], cells.cell_len[raw]);
  cell[cells.cell_len[raw]] = '\0';
}

void decode_tlm_frame(const FrameBuffer& buffer, int len, ChannelTable& table, CurrentTotals& totals,
                      TextScreen& screen) {
  // The cells of a frame lie all over the table: ask for them all first, so that the memory
  // fetches overlap instead of each cell waiting for its own.
  for (int i = 20; i + 1 < len; i += 2) {
    const int ch = buffer.bytes[i];
    if (ch < kChannelCount) {
      __builtin_prefetch(table.cells[ch].field[buffer.bytes[i + 1]]);
      __builtin_prefetch(&table.cells[ch].value[buffer.bytes[i + 1]]);
    }
  }
  bool totals_due = false;
  for_each_pair(buffer, len, table, [&](const TlmValue& v) {
    const int ch = v.channel;
    screen.gotoxy(2 + ch / 3, 1 + 26 * (ch % 3));
    if (ch == kChBatteryCharge) {
      totals_due = true;
      totals = CurrentTotals{};
    }
    if (!v.calibrated) {
      screen.put_stdout_plain(kBlankField, kCellFieldWidth);
      return true;
    }
    table.records[ch].last_raw = v.raw;
    add_to_totals(ch, v.value, totals);
    const ChannelCells& cells = table.cells[ch];
    if (cells.plain) {
      screen.put_stdout_plain(cells.field[v.raw], kCellFieldWidth);
    } else {
      screen.put_stdout(std::string_view(cells.field[v.raw], kCellFieldWidth));
    }
    return true;
  });
  if (totals_due) {
    screen.gotoxy(24, 10);
    put_totals_line(totals, screen);
  }
}

void decode_status_frame(const FrameBuffer& buffer, int len, int info, int current_satellite,
                         FrameText& text, TextScreen& screen) {
  screen.gotoxy(25, 1);
  screen.write("                                    ");
  screen.gotoxy(25, 1);

  StatusField f[kMaxStatusFields] = {};
  // No satellite yet: the blanked row is all there is.
  if (status_frame_fields(buffer, len, info, current_satellite, f, kMaxStatusFields) == 0) return;
  int n = 0;
  switch (current_satellite) {
    case kPacsat:
      n = std::snprintf(text.text, kFrameTextSize,
                        "TXA:%1u TXB:%1u TX Pwr:%1X SbT:%1X BCR:%2X SCR:%1X LP:%1X HI:%1X BT:%2X WC:%2X",
                        f[0].value, f[1].value, f[2].value, f[3].value, f[4].value, f[5].value, f[6].value,
                        f[7].value, f[8].value, f[9].value);
      break;
    case kDove:
      n = std::snprintf(text.text, kFrameTextSize, "TXA:%1u TXB:%1u TX Pwr:%1X SbT:%1X BCR:%2X", f[0].value,
                        f[1].value, f[2].value, f[3].value, f[4].value);
      break;
    case kWeber:
    case kLusat:
      n = std::snprintf(text.text, kFrameTextSize, "TXA:%1u TXB:%1u TX Pwr:%1X, BCR:%2X", f[0].value,
                        f[1].value, f[2].value, f[3].value);
      break;
    default:
      return;
  }
  set_text_len(text, n);
  screen.write(std::string_view(text.text, text.len));
}

}  // namespace satcon
