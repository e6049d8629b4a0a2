// Frames to records (the console's frame text, JSON Lines, long-form CSV, a hex dump) and to the
// archive's frames.
//
// JSON and CSV are written by hand into the output buffer. Telemetry dominates the traffic and
// turns two input bytes into some sixty output bytes, so the pieces of a channel's record (its
// name and units, the text of the value of each raw byte) are made once per satellite and
// copied after that. After each load of a satellite's table the pieces are checked against the
// records once, so a calibration file read again can never leave stale text behind.
#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "decode/records.h"
#include "pacsat/pacsat.h"
#include "cp437/cp437.h"
#include "telemetry/telemetry.h"

namespace satcon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decimal text of 0-255, for channel numbers and raw values.
struct SmallNumbers {
  char text[256][3];
  uint8_t len[256];
  constexpr SmallNumbers() : text{}, len{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      len[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr SmallNumbers kSmall;

char* put(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}
template <std::size_t N>
char* put(char* p, const char (&s)[N]) {
  return put(p, s, N - 1);
}
char* put_small(char* p, unsigned v) { return put(p, kSmall.text[v & 0xFF], kSmall.len[v & 0xFF]); }
char* put_uint(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// The UTF-8 form of the character the console shows for each byte from 80h (code page 437).
struct HighGlyphs {
  char text[128][3];
  uint8_t len[128];
  HighGlyphs() {
    for (int b = 0x80; b < 0x100; ++b) {
      const std::string u = cp437_to_utf8(std::string(1, static_cast<char>(b)));
      len[b - 0x80] = static_cast<uint8_t>(u.size() < 3 ? u.size() : 3);
      std::memcpy(text[b - 0x80], u.data(), len[b - 0x80]);
    }
  }
};
const HighGlyphs& high_glyphs() {
  static const HighGlyphs g;
  return g;
}

// JSON string contents of frame or calibration text: printable ASCII as itself, the control
// bytes (line feeds among them) escaped, and bytes from 80h as the characters the console shows
// for them, so the text reads as on the screen. At most 6 bytes a byte.
char* put_json_chars(char* p, const uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      *p++ = static_cast<char>(c);
    } else if (c >= 0x80) {
      const HighGlyphs& g = high_glyphs();
      std::memcpy(p, g.text[c - 0x80], 3);
      p += g.len[c - 0x80];
    } else if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(c);
    } else if (c == '\n') {
      p = put(p, "\\n");
    } else if (c == '\t') {
      p = put(p, "\\t");
    } else if (c == '\r') {
      p = put(p, "\\r");
    } else {
      p = put(p, "\\u00");
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
  }
  return p;
}

// A JSON string of any length, in pieces that each fit one room of the buffer.
void write_json_string(OutputBuffer& out, const uint8_t* s, std::size_t n) {
  constexpr std::size_t kPiece = 512;
  char* p = out.room(1);
  *p++ = '"';
  out.commit(p);
  while (n > 0) {
    const std::size_t k = n < kPiece ? n : kPiece;
    p = put_json_chars(out.room(6 * kPiece + 2), s, k);
    out.commit(p);
    s += k;
    n -= k;
  }
  p = out.room(1);
  *p++ = '"';
  out.commit(p);
}

// A CSV field (RFC 4180): quoted, with quotes doubled, only when it holds a comma, a quote
// or a line end. At most 2n + 2 bytes. Bytes go out as they are.
char* put_csv_field(char* p, const char* s, std::size_t n) {
  bool quote = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == ',' || s[i] == '"' || s[i] == '\n' || s[i] == '\r') quote = true;
  }
  if (!quote) return put(p, s, n);
  *p++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '"') *p++ = '"';
    *p++ = s[i];
  }
  *p++ = '"';
  return p;
}

std::size_t bounded_strlen(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

// Copies n bytes (at most 64, or any n from a source of `n` bytes when longer) in fixed-size
// moves: the room past the end is the caller's, and the sources hold at least 64 bytes.
char* put_piece(char* p, const char* s, std::size_t n) {
  if (n <= 32) {
    std::memcpy(p, s, 32);
  } else if (n <= 64) {
    std::memcpy(p, s, 64);
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}

// The text of one engineering value.
struct ValueText {
  uint8_t len;  // 0: not made yet
  char text[15];
};
static_assert(sizeof(ValueText) == 16);

// A channel of one satellite: the record its pieces were made from and the pieces around the
// raw value. All zero (as mapped) means not made yet.
struct ChannelPieces {
  // First what every frame reads, so that it shares a cache line with the start of `lead`.
  uint32_t checked;   // the satellite's epoch when the pieces were last found to fit the record
  uint8_t lead_len;   // json: `{"channel":N,"name":"..","raw":`; csv: `N,name,`
  uint8_t tail_len;   // json: `,"units":".."}`; csv: `,units\r\n`
  bool made;
  char lead[128];     // 11 + 3 + 9 + 15 * 6 + 8 at most
  char tail[64];      // 10 + 7 * 6 + 2 at most
  char name[sizeof ChannelRecord::name];
  char units[sizeof ChannelRecord::units];
  float a, b, c;

  bool made_from(const ChannelRecord& r) const {
    return made && std::memcmp(name, r.name, sizeof name) == 0 && std::memcmp(units, r.units, sizeof units) == 0 &&
           std::memcmp(&a, &r.a, sizeof a) == 0 && std::memcmp(&b, &r.b, sizeof b) == 0 &&
           std::memcmp(&c, &r.c, sizeof c) == 0;
  }
};

// The raw byte and what follows it up to the value: json `R,"value":`, csv `R,`.
struct RawPieces {
  char text[256][16];
  uint8_t len[256];
  constexpr explicit RawPieces(bool json) : text{}, len{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      for (int i = 0; i < kSmall.len[v]; ++i) text[v][n++] = kSmall.text[v][i];
      const char* after = json ? ",\"value\":" : ",";
      for (; *after != '\0'; ++after) text[v][n++] = *after;
      len[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr RawPieces kJsonRaw(true);
constexpr RawPieces kCsvRaw(false);

// satcon-decode's JSON and CSV records, at the screen's stage of the pipeline (TextRecords and
// HexRecords below write the other two).
struct Records final : FrameSink {
  OutputFormat format;  // json or csv
  OutputBuffer& out;

  // The frame being written: its text, its bytes as received and its fields, and the satellite
  // whose table decoded it.
  const FrameText* text = nullptr;
  const uint8_t* raw = nullptr;
  const FrameFields* fields = nullptr;
  int current = kNoSatellite;
  // A PACSAT broadcast's fields, read from `raw`.
  enum class Broadcast { none, file, dir, refused } broadcast = Broadcast::none;
  FileBroadcast file_bc;
  DirBroadcast dir_bc;
  BroadcastError bc_error = BroadcastError::none;

  void read_broadcast() {
    broadcast = Broadcast::none;
    if (fields->kind != ControlKind::ui || (fields->pid != kPidFileBroadcast && fields->pid != kPidDirBroadcast)) return;
    const uint8_t* info = raw + fields->info_offset;
    bc_error = fields->pid == kPidFileBroadcast ? parse_file_broadcast(info, fields->info_len, file_bc)
                                               : parse_dir_broadcast(info, fields->info_len, dir_bc);
    if (bc_error != BroadcastError::none) broadcast = Broadcast::refused;
    else broadcast = fields->pid == kPidFileBroadcast ? Broadcast::file : Broadcast::dir;
  }

  // ,"pacsat":{...} of a broadcast frame.
  void write_json_broadcast() {
    if (broadcast == Broadcast::none) return;
    char buf[320];
    int n = 0;
    if (broadcast == Broadcast::refused) {
      n = std::snprintf(buf, sizeof buf, ",\"pacsat\":{\"kind\":\"%s\",\"refused\":\"%s\"}",
                        fields->pid == kPidFileBroadcast ? "file" : "directory", broadcast_error_name(bc_error));
    } else if (broadcast == Broadcast::file) {
      const FileBroadcast& b = file_bc;
      n = std::snprintf(buf, sizeof buf,
                        ",\"pacsat\":{\"kind\":\"file\",\"flags\":%u,\"file_number\":%u,\"file_type\":%u,"
                        "\"offset\":%u,\"length\":%s,\"last\":%s,\"data_len\":%d,\"crc\":%u}",
                        b.flags, b.file_number, b.file_type, b.offset,
                        b.has_length ? std::to_string(b.length).c_str() : "null", b.last ? "true" : "false",
                        b.data_len, b.crc);
    } else {
      const DirBroadcast& b = dir_bc;
      n = std::snprintf(buf, sizeof buf,
                        ",\"pacsat\":{\"kind\":\"directory\",\"flags\":%u,\"file_number\":%u,\"offset\":%u,"
                        "\"t_old\":%u,\"t_new\":%u,\"last\":%s,\"newest\":%s,\"data_len\":%d,\"crc\":%u}",
                        b.flags, b.file_number, b.offset, b.t_old, b.t_new, b.last ? "true" : "false",
                        b.newest ? "true" : "false", b.data_len, b.crc);
    }
    if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }

  // CSV rows of a broadcast: its fields in the channel column, their values as raw and value.
  void write_csv_broadcast(const char* lead, std::size_t lead_len) {
    struct Row {
      const char* key;
      long long value;
    };
    Row rows[9];
    int n = 0;
    if (broadcast == Broadcast::file) {
      const FileBroadcast& b = file_bc;
      rows[n++] = {"pacsat_file.file_number", b.file_number};
      rows[n++] = {"pacsat_file.file_type", b.file_type};
      rows[n++] = {"pacsat_file.offset", b.offset};
      rows[n++] = {"pacsat_file.data_len", b.data_len};
      rows[n++] = {"pacsat_file.last", b.last ? 1 : 0};
      if (b.has_length) rows[n++] = {"pacsat_file.length", b.length};
    } else if (broadcast == Broadcast::dir) {
      const DirBroadcast& b = dir_bc;
      rows[n++] = {"pacsat_dir.file_number", b.file_number};
      rows[n++] = {"pacsat_dir.offset", b.offset};
      rows[n++] = {"pacsat_dir.t_old", b.t_old};
      rows[n++] = {"pacsat_dir.t_new", b.t_new};
      rows[n++] = {"pacsat_dir.data_len", b.data_len};
      rows[n++] = {"pacsat_dir.last", b.last ? 1 : 0};
      rows[n++] = {"pacsat_dir.newest", b.newest ? 1 : 0};
    } else if (broadcast == Broadcast::refused) {
      // The reason in the name column, as a status field's name is there.
      char* p = out.room(160);
      p = put(p, lead, lead_len);
      const char* key = fields->pid == kPidFileBroadcast ? "pacsat_file.refused," : "pacsat_dir.refused,";
      p = put(p, key, std::strlen(key));
      const char* why = broadcast_error_name(bc_error);
      p = put(p, why, std::strlen(why));
      p = put(p, ",,,\r\n");
      out.commit(p);
      return;
    }
    for (int i = 0; i < n; ++i) {
      char* p = out.room(160);
      p = put(p, lead, lead_len);
      char row[96];
      const int k = std::snprintf(row, sizeof row, "%s,,%lld,%lld,\r\n", rows[i].key, rows[i].value, rows[i].value);
      p = put(p, row, static_cast<std::size_t>(std::min<int>(k, static_cast<int>(sizeof row) - 1)));
      out.commit(p);
    }
  }
  const TlmValue* values = nullptr;
  int value_count = 0;
  const StatusField* status = nullptr;
  int status_count = 0;

  // The time of the previous record, broken down once per second.
  int64_t time_second = INT64_MIN;
  bool time_ok = false;
  char iso[25] = {};
  int64_t shown_ms = 0;  // the frame's time, written as a number where it has no calendar text

  // The time as JSON and CSV give it: its ISO text, or else its milliseconds.
  char* put_time(char* p, bool quoted) {
    if (time_ok) {
      if (quoted) *p++ = '"';
      p = put(p, iso, 24);
      if (quoted) *p++ = '"';
      return p;
    }
    return std::to_chars(p, p + 21, shown_ms).ptr;
  }

  // Per satellite, made on first use: the value texts of each channel and raw byte, one page a
  // channel, and the pieces of each channel, kept together as every frame reads them all. The
  // block is mapped, not allocated, so that it starts on a page and only the pages of the
  // channels heard take memory.
  struct Satellite {
    ValueText values[kChannelCount][256];
    // A table changes only when it is loaded, at a change of satellite; each load starts a new
    // epoch, in which each channel's pieces are checked against its record once.
    uint32_t epoch;
    ChannelPieces pieces[kChannelCount];
  };
  struct Unmap {
    void operator()(Satellite* p) const { ::munmap(p, sizeof(Satellite)); }
  };
  std::unique_ptr<Satellite, Unmap> cache[kNoSatellite];

  Records(OutputFormat f, OutputBuffer& o) : format(f), out(o) {}

  FrameNeeds needs() const override { return {true, true, true}; }
  void frame(const Frame& f, const DecodedFrame& d) override;

  void set_time(int64_t ms) {
    shown_ms = ms;
    const int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    if (sec != time_second) {
      time_second = sec;
      time_ok = format_iso_time(sec * 1000, iso);
    }
    if (time_ok) {
      const int64_t m = ms - sec * 1000;
      iso[20] = static_cast<char>('0' + m / 100);
      iso[21] = static_cast<char>('0' + m / 10 % 10);
      iso[22] = static_cast<char>('0' + m % 10);
    }
  }

  // The pieces of channel `ch` of satellite `sat` for its record, made again when the record
  // differs from the one they were made from.
  ChannelPieces& pieces_of(Satellite& cached, int ch, const ChannelRecord& rec) {
    ChannelPieces& c = cached.pieces[ch];
    if (c.checked == cached.epoch) return c;
    if (c.made_from(rec)) {
      c.checked = cached.epoch;
      return c;
    }
    std::memset(&c, 0, sizeof c);
    std::memset(cached.values[ch], 0, sizeof cached.values[ch]);
    c.made = true;
    c.checked = cached.epoch;
    std::memcpy(c.name, rec.name, sizeof c.name);
    std::memcpy(c.units, rec.units, sizeof c.units);
    c.a = rec.a;
    c.b = rec.b;
    c.c = rec.c;
    const std::size_t name_len = bounded_strlen(rec.name, sizeof rec.name - 1);
    const std::size_t units_len = bounded_strlen(rec.units, sizeof rec.units - 1);
    char* p = c.lead;
    char* q = c.tail;
    if (format == OutputFormat::json) {
      p = put(p, "{\"channel\":");
      p = put_small(p, static_cast<unsigned>(ch));
      p = put(p, ",\"name\":\"");
      p = put_json_chars(p, reinterpret_cast<const uint8_t*>(rec.name), name_len);
      p = put(p, "\",\"raw\":");
      q = put(q, ",\"units\":\"");
      q = put_json_chars(q, reinterpret_cast<const uint8_t*>(rec.units), units_len);
      q = put(q, "\"}");
    } else {
      p = put_small(p, static_cast<unsigned>(ch));
      p = put(p, ",");
      p = put_csv_field(p, rec.name, name_len);
      p = put(p, ",");
      q = put(q, ",");
      q = put_csv_field(q, rec.units, units_len);
      q = put(q, "\r\n");
    }
    c.lead_len = static_cast<uint8_t>(p - c.lead);
    c.tail_len = static_cast<uint8_t>(q - c.tail);
    return c;
  }

  // The text of value v of a raw byte of a channel, made once.
  const ValueText& value_of(ValueText (&texts)[256], unsigned raw_value, float v) {
    ValueText& t = texts[raw_value & 0xFF];
    if (t.len != 0) return t;
    int n = 0;
    if (std::isfinite(v)) {
      const auto r = std::to_chars(t.text, t.text + sizeof t.text, v);
      n = r.ec == std::errc{} ? static_cast<int>(r.ptr - t.text) : 0;
    }
    if (n == 0) {
      // No number (infinite, not a number): no value, as JSON can write it and the archive keeps
      // it, so that every format reads the same; CSV leaves the field empty.
      if (format == OutputFormat::json) {
        n = 4;
        std::memcpy(t.text, "null", 4);
      } else {
        return t;  // empty, made again when asked: cheap, and only for such values
      }
    }
    t.len = static_cast<uint8_t>(n);
    return t;
  }

  Satellite& cache_of(int sat) {
    auto& c = cache[sat];
    if (!c) {
      void* m = ::mmap(nullptr, sizeof(Satellite), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      c.reset(static_cast<Satellite*>(m));
      c->epoch = 1;
    }
    return *c;
  }

  // One calibrated channel: lead, raw piece, value, tail. At most 128 + 16 + 16 + 64 bytes.
  char* put_channel(char* p, Satellite& cached, const TlmValue& v) {
    ChannelPieces& c = pieces_of(cached, v.channel, *v.record);
    const RawPieces& raw_pieces = format == OutputFormat::json ? kJsonRaw : kCsvRaw;
    p = put_piece(p, c.lead, c.lead_len);
    std::memcpy(p, raw_pieces.text[v.raw], 16);
    p += raw_pieces.len[v.raw];
    const ValueText& t = value_of(cached.values[v.channel], v.raw, v.value);
    std::memcpy(p, t.text, sizeof t.text);
    p += t.len;
    return put_piece(p, c.tail, c.tail_len);
  }

  static void write_address_or_null(char*& p, const FrameFields& fl, int index) {
    if (index >= fl.address_count) {
      p = put(p, "null");
      return;
    }
    char call[10];
    const int n = format_address(fl.addresses[index], call);
    *p++ = '"';
    // Callsign characters are 7-bit but may be control bytes in a garbled frame.
    p = put_json_chars(p, reinterpret_cast<const uint8_t*>(call), static_cast<std::size_t>(n));
    *p++ = '"';
  }

  void write_json(const Frame& frame, int sat, bool telemetry, bool status_frame, int uptime) {
    // Locals: the output's char stores could alias the members, reloaded at every use.
    const FrameFields& fl = *fields;
    const uint8_t* const raw_bytes = raw;
    const TlmValue* const vals = values;
    const StatusField* const st = status;
    // Head: time, addresses, control and PID; each address takes at most 9 * 6 + 3 bytes.
    char* p = out.room(96);
    p = put(p, "{\"time\":");
    p = put_time(p, true);
    p = put(p, ",\"source\":");
    write_address_or_null(p, fl, 1);
    p = put(p, ",\"destination\":");
    write_address_or_null(p, fl, 0);
    p = put(p, ",\"digipeaters\":[");
    out.commit(p);
    for (int i = 2; i < fl.address_count; ++i) {
      p = out.room(64);
      if (i > 2) *p++ = ',';
      write_address_or_null(p, fl, i);
      out.commit(p);
    }
    p = out.room(160);
    p = put(p, "],\"control\":{\"kind\":\"");
    const char* kind = control_kind_name(fl.kind);
    p = put(p, kind, std::strlen(kind));
    p = put(p, "\",\"byte\":");
    p = put_small(p, fl.control);
    if (fl.nr >= 0) {
      p = put(p, ",\"nr\":");
      p = put_small(p, static_cast<unsigned>(fl.nr));
    }
    if (fl.ns >= 0) {
      p = put(p, ",\"ns\":");
      p = put_small(p, static_cast<unsigned>(fl.ns));
    }
    if (fl.pf >= 0) {
      p = put(p, ",\"pf\":");
      p = put_small(p, static_cast<unsigned>(fl.pf));
    }
    p = put(p, "},\"pid\":");
    if (fl.pid >= 0) {
      p = put_small(p, static_cast<unsigned>(fl.pid));
    } else {
      p = put(p, "null");
    }
    p = put(p, ",\"info\":");
    out.commit(p);
    if (const int info = frame.info(); info >= 0) {
      // The information as the text shows it: carriage returns made line feeds, up to a 0 byte.
      const uint8_t* s = frame.formatted().bytes + info;
      write_json_string(out, s, bounded_strlen(reinterpret_cast<const char*>(s),
                                                static_cast<std::size_t>(frame.length() - info)));
    } else {
      out.append("null", 4);
    }
    out.append(",\"info_hex\":\"", 13);
    const uint8_t* h = raw_bytes + fl.info_offset;
    for (int i = 0; i < fl.info_len; i += 256) {
      const int k = fl.info_len - i < 256 ? fl.info_len - i : 256;
      p = out.room(512);
      for (int j = 0; j < k; ++j) {
        *p++ = kHex[h[i + j] >> 4];
        *p++ = kHex[h[i + j] & 15];
      }
      out.commit(p);
    }
    p = out.room(64);
    *p++ = '"';
    if (sat != kNoSatellite) {
      p = put(p, ",\"satellite\":\"");
      const char* name = satellite_name(sat);
      p = put(p, name, std::strlen(name));
      *p++ = '"';
    }
    out.commit(p);

    if (telemetry) {
      const int n = value_count;
      out.append(",\"channels\":[", 13);
      // The channel pieces belong to the satellite whose table decoded the frame.
      const int cal_sat = current;
      Satellite* cached = cal_sat != kNoSatellite ? &cache_of(cal_sat) : nullptr;
      for (int i = 0; i < n; ++i) {
        const TlmValue& v = vals[i];
        // A channel, a comma, and the room the fixed-size moves run past its end.
        p = out.room(320);
        if (i > 0) *p++ = ',';
        if (v.calibrated && v.record != nullptr && v.channel < kChannelCount && cached != nullptr) {
          p = put_channel(p, *cached, v);
        } else {
          p = put(p, "{\"channel\":");
          p = put_small(p, static_cast<unsigned>(v.channel));
          p = put(p, ",\"name\":null,\"raw\":");
          p = put_small(p, v.raw);
          p = put(p, ",\"value\":null,\"units\":null}");
        }
        out.commit(p);
      }
      out.append("]", 1);
    } else if (status_frame) {
      const int n = status_count;
      out.append(",\"status\":{", 11);
      for (int i = 0; i < n; ++i) {
        p = out.room(64);
        if (i > 0) *p++ = ',';
        *p++ = '"';
        p = put(p, st[i].name, bounded_strlen(st[i].name, 16));
        p = put(p, "\":");
        p = put_uint(p, st[i].value);
        out.commit(p);
      }
      out.append("}", 1);
    } else if (uptime >= 0) {
      // What the view's uptime line holds: at most 58 characters from "uptime", to the line end.
      const char* s = text->text + uptime;
      std::size_t n = bounded_strlen(s, 58);
      if (const void* e = std::memchr(s, '\n', n)) n = static_cast<std::size_t>(static_cast<const char*>(e) - s);
      out.append(",\"uptime\":", 10);
      write_json_string(out, reinterpret_cast<const uint8_t*>(s), n);
    }
    write_json_broadcast();
    out.append("}\n", 2);
  }

  void write_csv(int sat, bool telemetry) {
    const TlmValue* const vals = values;
    const StatusField* const st = status;
    // time,satellite, once for all the frame's rows.
    char lead[64] = {};  // read whole by the fixed-size moves
    char* l = lead;
    l = put_time(l, false);
    *l++ = ',';
    if (sat != kNoSatellite) {
      const char* name = satellite_name(sat);
      l = put(l, name, std::strlen(name));
    }
    *l++ = ',';
    const std::size_t lead_len = static_cast<std::size_t>(l - lead);

    if (broadcast != Broadcast::none) {
      write_csv_broadcast(lead, lead_len);
    } else if (telemetry) {
      const int n = value_count;
      const int cal_sat = current;
      Satellite* cached = cal_sat != kNoSatellite ? &cache_of(cal_sat) : nullptr;
      for (int i = 0; i < n; ++i) {
        const TlmValue& v = vals[i];
        // A row, and the room the fixed-size moves run past its end.
        char* p = out.room(320);
        std::memcpy(p, lead, sizeof lead);
        p += lead_len;
        if (v.calibrated && v.record != nullptr && v.channel < kChannelCount && cached != nullptr) {
          p = put_channel(p, *cached, v);
        } else {
          p = put_small(p, static_cast<unsigned>(v.channel));
          *p++ = ',';
          *p++ = ',';
          p = put_small(p, v.raw);
          p = put(p, ",,\r\n");
        }
        out.commit(p);
      }
    } else {
      const int n = status_count;
      for (int i = 0; i < n; ++i) {
        char* p = out.room(128);
        p = put(p, lead, lead_len);
        p = put_csv_field(p, st[i].name, bounded_strlen(st[i].name, 16));
        *p++ = ',';
        *p++ = ',';
        p = put_uint(p, st[i].value);
        *p++ = ',';
        p = put_uint(p, st[i].value);
        p = put(p, ",\r\n");
        out.commit(p);
      }
    }
  }
};

void Records::frame(const Frame& f, const DecodedFrame& d) {
  current = d.satellite;
  // A table loaded for this frame: its pieces are checked against the records again.
  if (d.selected != SelectResult::unchanged && current != kNoSatellite && cache[current]) ++cache[current]->epoch;
  text = &f.text();
  raw = f.raw();
  fields = &f.fields();
  read_broadcast();
  const bool telemetry = d.kind == FrameKind::telemetry;
  const bool status_frame = d.kind == FrameKind::status;
  values = d.values;
  value_count = d.value_count;
  status = d.status;
  status_count = d.status_count;
  const bool is_broadcast = broadcast != Broadcast::none;
  if (format == OutputFormat::csv && !telemetry && !status_frame && !is_broadcast) return;
  // Telemetry and status frames that name no satellite are decoded with the current one's
  // calibration and layout, as on the console, and say so.
  int sat = f.named();
  if (sat == kNoSatellite && (telemetry || status_frame)) sat = current;
  set_time(f.time_ms());
  if (format == OutputFormat::json) {
    write_json(f, sat, telemetry, status_frame, telemetry || status_frame ? -1 : f.uptime_at());
  } else {
    write_csv(sat, telemetry && !is_broadcast);
  }
}

// Text output: the frame text as it stands, the commonest and cheapest record, on its own so
// that it reads nothing else of the frame.
struct TextRecords final : FrameSink {
  explicit TextRecords(OutputBuffer& o) : out(o) {}
  FrameNeeds needs() const override { return {}; }
  void frame(const Frame& f, const DecodedFrame&) override { out.append(f.text().text, f.text().len); }
  OutputBuffer& out;
};

// A hex dump of the bytes as received under the frame text's first line.
struct HexRecords final : FrameSink {
  explicit HexRecords(OutputBuffer& o) : out(o) {}
  FrameNeeds needs() const override { return {true, false, false}; }
  void frame(const Frame& f, const DecodedFrame&) override {
    const int len = f.length();
    const FrameText* const text = &f.text();
    // Locals: the output's char stores could alias the frame, read again at every byte.
    const uint8_t* const bytes = f.raw();
    // The first line of the frame's text: its header, with the time line of a UI frame.
    const char* nl = static_cast<const char*>(std::memchr(text->text, '\n', text->len));
    const std::size_t head = nl != nullptr ? static_cast<std::size_t>(nl - text->text) : text->len;
    out.append(text->text, head);
    char* p = out.room(1);
    *p++ = '\n';
    out.commit(p);
    for (int row = 0; row < len; row += 16) {
      // "0000  xx xx xx xx xx xx xx xx  xx xx xx xx xx xx xx xx  |................|\n": 77 bytes.
      p = out.room(80);
      *p++ = kHex[(row >> 12) & 15];
      *p++ = kHex[(row >> 8) & 15];
      *p++ = kHex[(row >> 4) & 15];
      *p++ = kHex[row & 15];
      *p++ = ' ';
      for (int i = 0; i < 16; ++i) {
        if (i == 8) *p++ = ' ';
        *p++ = ' ';
        if (row + i < len) {
          *p++ = kHex[bytes[row + i] >> 4];
          *p++ = kHex[bytes[row + i] & 15];
        } else {
          *p++ = ' ';
          *p++ = ' ';
        }
      }
      p = put(p, "  |");
      for (int i = 0; i < 16 && row + i < len; ++i) {
        const uint8_t c = bytes[row + i];
        *p++ = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      }
      p = put(p, "|\n");
      out.commit(p);
    }
    p = out.room(1);
    *p++ = '\n';
    out.commit(p);
  }
  OutputBuffer& out;
};

}  // namespace

struct Decoder::Impl {
  Impl(OutputFormat format, CalibrationSource& calibration, Clock& c, OutputBuffer& out, WarnFn w)
      : clock(c),
        warn(std::move(w)),
        records(format, out),
        text_records(out),
        hex_records(out),
        pipeline(calibration, satellite, table) {
    // No records at all for --format none.
    if (format == OutputFormat::text) pipeline.add(Stage::screen, text_records);
    else if (format == OutputFormat::hex) pipeline.add(Stage::screen, hex_records);
    else if (format != OutputFormat::none) pipeline.add(Stage::screen, records);
    // Told once the frame has been through every sink, after what the servers' sink says of it,
    // as when the servers were offered each frame before it was decoded.
    pipeline.on_missing_calibration([this, &calibration](int sat) {
      if (sat < 0 || sat >= kNoSatellite || warned[sat]) return;
      warned[sat] = true;
      if (warn) pending = calibration.failure() + " (" + satellite_name(sat) + " telemetry has raw values only)";
    });
  }

  Clock& clock;
  WarnFn warn;
  bool warned[kNoSatellite] = {};
  std::string pending;  // a warning about the frame going through
  SatelliteState satellite;
  ChannelTable* table = &empty_channel_table();
  Records records;
  TextRecords text_records;
  HexRecords hex_records;
  std::unique_ptr<ArchiveSink> archive;
  Pipeline pipeline;
};

Decoder::Decoder(OutputFormat format, CalibrationSource& calibration, Clock& clock, OutputBuffer& out, WarnFn warn)
    : impl_(std::make_unique<Impl>(format, calibration, clock, out, std::move(warn))) {}

Decoder::~Decoder() = default;

void Decoder::begin() {
  if (impl_->records.format == OutputFormat::csv) impl_->records.out.append("time,satellite,channel,name,raw,value,units\r\n");
}

void Decoder::archive_to(ArchiveFn fn) {
  if (impl_->archive) impl_->pipeline.remove(*impl_->archive);
  impl_->archive = std::make_unique<ArchiveSink>(std::move(fn));
  impl_->pipeline.add(Stage::archive, *impl_->archive);
}

void Decoder::add(Stage stage, FrameSink& sink) { impl_->pipeline.add(stage, sink); }

void Decoder::frame(FrameBuffer& buffer, int len, int64_t time_ms, bool time_recorded) {
  Impl& d = *impl_;
  if (len < 0) return;
  ++stats_.frames;
  if (time_ms < 0) {
    time_ms = d.clock.now_ms();
    time_recorded = false;
  }
  d.pipeline.frame(buffer, len, time_ms, time_recorded);
  if (!d.pending.empty()) {
    d.warn(d.pending);
    d.pending.clear();
  }
  const Frame& f = d.pipeline.last_frame();
  if (!f.calendared()) ++stats_.uncalendared;
  if (track_ || d.pipeline.needs().satellite) {
    if (const int named = f.named(); named != kNoSatellite) stats_.satellites_heard |= 1u << named;
  }
}

}  // namespace satcon
