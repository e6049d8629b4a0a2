// The pure side of forwarding: which frames go, the request body, answers, backoff, status text.
//
// Raw AX.25 address field: bytes 0-6 the destination, 7-13 the source, each six callsign
// characters shifted left one bit (padded with spaces) and an SSID byte whose bit 0 marks the
// last address.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "sids/sids.h"

namespace satcon::sids {

namespace {

constexpr const char* kSatelliteNames[4] = {"PACSAT", "DOVE", "WEBER", "LUSAT"};
constexpr int64_t kFirstMsAfter9999 = 253402300800000;  // 10000-01-01T00:00:00Z
constexpr char kHex[] = "0123456789ABCDEF";

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Writes `v` as exactly `width` decimal digits at p.
char* put_digits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// application/x-www-form-urlencoded: letters, digits and *-._ stay, space is +, the rest %XX.
void append_encoded(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

int norad_id_of(const uint8_t* frame, std::size_t len) {
  // A destination marked as the last address leaves the frame without a source.
  if (len < 14 || (frame[6] & 0x01) != 0) return 0;
  for (int s = 0; s < 4; ++s) {
    const std::string_view name = kSatelliteNames[s];
    bool match = true;
    for (std::size_t k = 0; k < 6 && match; ++k) {
      const char c = k < name.size() ? name[k] : ' ';
      match = frame[7 + k] == static_cast<uint8_t>(c << 1);
    }
    if (match) return kNoradIds[s];
  }
  return 0;
}

bool format_timestamp(int64_t ms, char (&buf)[kTimestampSize]) {
  buf[0] = '\0';
  if (ms < 0 || ms >= kFirstMsAfter9999) return false;
  const int64_t days = ms / 86400000;
  const int64_t in_day = ms % 86400000;
  int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char* p = buf;
  p = put_digits(p, year, 4);
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  p = put_digits(p, day, 2);
  *p++ = 'T';
  p = put_digits(p, in_day / 3600000, 2);
  *p++ = ':';
  p = put_digits(p, in_day / 60000 % 60, 2);
  *p++ = ':';
  p = put_digits(p, in_day / 1000 % 60, 2);
  *p++ = '.';
  p = put_digits(p, in_day % 1000, 3);
  *p++ = 'Z';
  *p = '\0';
  return true;
}

std::string format_degrees(double degrees, char positive, char negative) {
  char buf[40];
  // Shortest round-trip form, so 52.01 stays "52.01" rather than gaining float noise.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(degrees));
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0");
  out.push_back(degrees < 0 ? negative : positive);
  return out;
}

bool build_body(const Station& station, std::string_view version, int norad_id, int64_t time_ms,
                const uint8_t* frame, std::size_t len, std::string& body) {
  char timestamp[kTimestampSize];
  if (!format_timestamp(time_ms, timestamp)) return false;
  body.clear();
  body.reserve(160 + 2 * len);
  body += "noradID=";
  body += std::to_string(norad_id);
  body += "&source=";
  append_encoded(body, station.callsign);
  body += "&timestamp=";
  append_encoded(body, timestamp);
  body += "&frame=";
  for (std::size_t i = 0; i < len; ++i) {
    body.push_back(kHex[frame[i] >> 4]);
    body.push_back(kHex[frame[i] & 0x0F]);
  }
  body += "&locator=longLat&longitude=";
  append_encoded(body, format_degrees(station.longitude, 'E', 'W'));
  body += "&latitude=";
  append_encoded(body, format_degrees(station.latitude, 'N', 'S'));
  body += "&version=";
  append_encoded(body, version);
  return true;
}

Answer classify_answer(long http_status) {
  if (http_status >= 200 && http_status <= 299) return Answer::accepted;
  // 408 is the server's own timeout, as passing as a dropped connection.
  if (http_status == 408 || http_status == 429 || (http_status >= 500 && http_status <= 599))
    return Answer::retry;
  return Answer::refused;
}

std::chrono::milliseconds backoff_delay(int failures, std::chrono::milliseconds base,
                                        std::chrono::milliseconds limit) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds d = base;
  for (int i = 1; i < failures && d < limit; ++i) d *= 2;
  return d < limit ? d : limit;
}

void format_status(const Status& status, char (&buf)[kStatusTextSize]) {
  const char* word = "";
  switch (status.state) {
    case State::ok: break;
    case State::refused: word = " refused"; break;
    case State::busy: word = " busy"; break;
    case State::unreachable: word = " unreachable"; break;
    case State::queue_error: word = " queue error"; break;
  }
  std::snprintf(buf, sizeof buf, "SiDS %llu%s", static_cast<unsigned long long>(status.waiting), word);
}

}  // namespace satcon::sids
