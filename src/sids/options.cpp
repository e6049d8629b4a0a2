// The forwarding options checked at start, and where the queue file lives by default.
#include <curl/curl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "files/regular_file.h"
#include "sids/sids.h"

namespace satcon::sids {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters only, whatever the locale. Bytes of a multi-byte UTF-8 character fall outside a to
// z and pass through unchanged, so upper() cannot break a name that valid_station_name() accepted.
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

// Makes each missing directory of `dir` with mode 0700; false with errno set.
bool make_dirs(const std::string& dir, std::string& failed) {
  // Starting at 1 keeps the leading slash of an absolute path from yielding an empty name. "/a/b"
  // is cut at positions 2 and 4, giving "/a" and then "/a/b", so a parent exists before its child.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    struct stat st {};
    // An existing directory is fine and keeps its mode; stat follows links, so a link to a
    // directory counts too.
    if (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a directory holds the name. "File exists" would mislead in the caller's
    // message, which is built from errno.
    if (errno == EEXIST) errno = ENOTDIR;
    failed = part;
    return false;
  }
  return true;
}

// An unset, empty or relative HOME falls through to the password database. The result is an
// absolute path, or empty when neither source gives one, which default_queue_path() reports as an
// error.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

}  // namespace

bool valid_station_name(std::string_view text) {
  // UTF-8, one character at a time: no control character (C0, DEL, C1) and no blank.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray
    // continuation byte or any other pattern gives 0 and is rejected.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. It rejects overlong forms:
    // C0 80 decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are refused with them.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // The range ends take in the space (0x20) and the no-break space (0xA0) as well as the
    // controls.
    const bool control = cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0);
    const bool blank = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
    if (control || blank) return false;
    i += static_cast<std::size_t>(len);
  }
  // The limit counts characters, not bytes, so a valid name can take up to 128 bytes. Empty text
  // fails here.
  return chars >= 1 && chars <= 32;
}

// Accepts an optional sign, digits, and optionally a point with more digits. "5.", ".5", "1e1",
// "nan" and surrounding blanks all fail. `degrees` is written only on success.
bool parse_degrees(std::string_view text, double limit, double& degrees) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == int_start) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == frac_start) return false;
  }
  if (i != text.size()) return false;
  // from_chars takes no '+'; the shape is checked above, so it reads the whole rest.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  // The limit itself is allowed: 90 passes for a latitude, 90.1 does not.
  if (!std::isfinite(v) || std::fabs(v) > limit) return false;
  degrees = v;
  return true;
}

// Also called by the forwarder's setup for each server. `host` is left as it was on failure.
bool url_host(const std::string& url, std::string& host) {
  // curl's parser forgives one or three slashes ("http:/x", "http:///x"); a URL typed that way
  // is a typo, not a host.
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon, 3, "://") != 0 || url.size() <= colon + 3 ||
      url[colon + 3] == '/')
    return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  char* scheme = nullptr;
  char* h = nullptr;
  // No flags: a URL without a scheme is an error rather than a guess.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    ok = (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) && h[0] != '\0';
    if (ok) host = h;
  }
  // These are still null if an earlier call failed; curl_free accepts that.
  curl_free(scheme);
  curl_free(h);
  curl_url_cleanup(u);
  return ok;
}

// Stops at the first problem, with `error` naming the option. `out` is reset at the start and
// filled only after every check has passed, so a failure leaves it at its defaults.
bool check_options(const char* program, const std::vector<std::string>& urls, const char* callsign,
                   const char* lat, const char* lon, Options& out, std::string& error) {
  const std::string p = std::string(program) + ": ";
  out = Options{};
  if (urls.empty()) {
    const char* alone = callsign ? "--callsign" : lat ? "--lat" : lon ? "--lon" : nullptr;
    // No forwarding options at all is a valid start: true, with no URLs in `out`.
    if (!alone) return true;
    error = p + alone + " is only used with --sids URL";
    return false;
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::string host;
    // The URL may carry a key, so the message names its place on the command line instead.
    if (!url_host(urls[i], host)) {
      error = p + "--sids number " + std::to_string(i + 1) + " is not an http or https URL with a host";
      return false;
    }
    if (!seen.insert(urls[i]).second) {
      error = p + "--sids number " + std::to_string(i + 1) + " repeats an earlier URL";
      return false;
    }
  }
  if (!callsign) {
    error = p + "--sids needs --callsign CALL, the station's callsign (e.g. PE1ABC)";
    return false;
  }
  // A listener needs no licence: any station name will do, a callsign or not.
  if (!valid_station_name(callsign)) {
    error = p + "--callsign \"" + escape_controls(callsign) +
            "\" is not a station name (1 to 32 printable characters, no blanks)";
    return false;
  }
  if (!lat) {
    error = p + "--sids needs --lat DEGREES, the station's latitude (-90 to 90, north positive)";
    return false;
  }
  double latitude = 0, longitude = 0;
  if (!parse_degrees(lat, 90, latitude)) {
    error = p + "--lat \"" + escape_controls(lat) + "\" is not a latitude in degrees from -90 to 90 (north positive)";
    return false;
  }
  if (!lon) {
    error = p + "--sids needs --lon DEGREES, the station's longitude (-180 to 180, east positive)";
    return false;
  }
  if (!parse_degrees(lon, 180, longitude)) {
    error = p + "--lon \"" + escape_controls(lon) + "\" is not a longitude in degrees from -180 to 180 (east positive)";
    return false;
  }
  out.urls = urls;
  // Upper-cased only after validation; the error message above quotes the name as typed.
  out.station.callsign = upper(callsign);
  out.station.latitude = latitude;
  out.station.longitude = longitude;
  return true;
}

// Creates the directory as well as naming the path, but not the queue file itself. `path` is set
// only on success.
bool default_queue_path(std::string& path, std::string& error) {
  std::string base;
  // XDG's base directory rules ignore a relative XDG_STATE_HOME.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const std::string home = home_directory();
    if (home.empty()) {
      error = "cannot find the home directory for the SiDS queue (set HOME or XDG_STATE_HOME)";
      return false;
    }
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/satcon";
  std::string failed;
  if (!make_dirs(dir, failed)) {
    // Relies on make_dirs() leaving errno set for the directory named in `failed`.
    error = "cannot make the directory " + failed + " for the SiDS queue: " + std::strerror(errno);
    return false;
  }
  path = dir + "/sids-queue.sqlite";
  return true;
}

std::string log_path_for(const std::string& queue_path) {
  // The log sits beside the queue: "/a/b/q.sqlite" gives "/a/b/sids.log", and a bare file name
  // gives a log in the working directory. Queues in one directory therefore share a log.
  const std::size_t slash = queue_path.rfind('/');
  if (slash == std::string::npos) return "sids.log";
  return queue_path.substr(0, slash + 1) + "sids.log";
}

}  // namespace satcon::sids
