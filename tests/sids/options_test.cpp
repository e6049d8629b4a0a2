// The forwarding options checked at start, and the queue file's default place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sids/sids.h"
#include "support/files.h"

namespace satcon::sids {
namespace {

TEST(ValidStationName, AnyPrintableNameWithoutBlanks) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"PE1ABC-7", true},
      {"TEST", true},
      {"SWL-JOHN", true},
      {"swl_john/portable", true},
      {"J\xC3\x96RG", true},  // JÖRG
      {"12345678901234567890123456789012", true},
      {"123456789012345678901234567890123", false},  // 33
      {"", false},
      {"SWL JOHN", false},
      {"SWL\tJOHN", false},
      {"PE1ABC\r", false},
      {"A\x1b[2J", false},
      {"A\x7F", false},
      {"A\xC2\x9B", false},  // C1 control (CSI)
      {"A\xC2\xA0" "B", false},  // no-break space
      {"A\xE3\x80\x80" "B", false},  // ideographic space
      {"A\xC3", false},  // cut short
      {"A\xC0\xAF", false},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(valid_station_name(c.name), c.ok) << c.name;
}

TEST(ParseDegrees, PlainDecimalWithinLimit) {
  const struct {
    const char* text;
    double limit;
    bool ok;
    double value;
  } cases[] = {
      {"52.01", 90, true, 52.01}, {"-33.8688", 90, true, -33.8688}, {"+4.35", 180, true, 4.35},
      {"90", 90, true, 90},       {"-180", 180, true, -180},        {"0", 90, true, 0},
      {"90.0001", 90, false, 0},  {"-180.5", 180, false, 0},        {"", 90, false, 0},
      {"-", 90, false, 0},        {".5", 90, false, 0},             {"5.", 90, false, 0},
      {"1e1", 90, false, 0},      {"0x10", 90, false, 0},           {"nan", 90, false, 0},
      {"inf", 180, false, 0},     {"4,35", 180, false, 0},          {" 4.35", 180, false, 0},
      {"4.35E", 180, false, 0},   {"--4", 180, false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(parse_degrees(c.text, c.limit, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

TEST(UrlHost, HttpOrHttpsWithHost) {
  const struct {
    const char* url;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8080/telemetry", "127.0.0.1"},
      {"https://db.example.org/api/telemetry/?key=abc", "db.example.org"},
      {"HTTPS://Example.org", "Example.org"},
      {"http://user:secret@host.example/x", "host.example"},
      {"http://[::1]:8080/", "[::1]"},
      {"ftp://example.org/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"example.org/telemetry", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http:/example.org/", nullptr},
      {"http://exa mple.org/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string host;
    EXPECT_EQ(url_host(c.url, host), c.host != nullptr) << c.url;
    if (c.host) {
      EXPECT_EQ(host, c.host) << c.url;
    }
  }
}

TEST(CheckOptions, OneClearLinePerProblem) {
  using V = std::vector<std::string>;
  const V one{"https://db.example.org/telemetry?key=SECRET"};
  const struct {
    V urls;
    const char *call, *lat, *lon;
    const char* error;
  } cases[] = {
      {{}, "PE1ABC", nullptr, nullptr, "satcon: --callsign is only used with --sids URL"},
      {{}, nullptr, "52", nullptr, "satcon: --lat is only used with --sids URL"},
      {{}, nullptr, nullptr, "4", "satcon: --lon is only used with --sids URL"},
      {one, nullptr, "52", "4", "satcon: --sids needs --callsign CALL, the station's callsign (e.g. PE1ABC)"},
      {one, "PE1ABC", nullptr, "4",
       "satcon: --sids needs --lat DEGREES, the station's latitude (-90 to 90, north positive)"},
      {one, "PE1ABC", "52", nullptr,
       "satcon: --sids needs --lon DEGREES, the station's longitude (-180 to 180, east positive)"},
      {one, "PE 1", "52", "4",
       "satcon: --callsign \"PE 1\" is not a station name (1 to 32 printable characters, no blanks)"},
      // What the user typed is echoed with its control characters escaped.
      {one, "PE1\r\n\x1b[2J", "52", "4",
       "satcon: --callsign \"PE1\\r\\n\\x1b[2J\" is not a station name (1 to 32 printable characters, no blanks)"},
      {one, "PE1ABC", "5\x1b]0;x\x07", "4",
       "satcon: --lat \"5\\x1b]0;x\\x07\" is not a latitude in degrees from -90 to 90 (north positive)"},
      {one, "PE1ABC", "91", "4",
       "satcon: --lat \"91\" is not a latitude in degrees from -90 to 90 (north positive)"},
      {one, "PE1ABC", "52", "4.35E",
       "satcon: --lon \"4.35E\" is not a longitude in degrees from -180 to 180 (east positive)"},
      {{one[0], "ftp://x.example/?key=SECRET"}, "PE1ABC", "52", "4",
       "satcon: --sids number 2 is not an http or https URL with a host"},
      {{one[0], one[0]}, "PE1ABC", "52", "4", "satcon: --sids number 2 repeats an earlier URL"},
  };
  for (const auto& c : cases) {
    Options out;
    std::string error;
    EXPECT_FALSE(check_options("satcon", c.urls, c.call, c.lat, c.lon, out, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(CheckOptions, AcceptedValues) {
  Options out;
  std::string error;
  ASSERT_TRUE(check_options("satcon-decode", {"http://127.0.0.1:1/t", "https://b.example/"}, "pe1abc-7",
                            "-33.5", "+151.25", out, error))
      << error;
  EXPECT_EQ(out.urls, (std::vector<std::string>{"http://127.0.0.1:1/t", "https://b.example/"}));
  EXPECT_EQ(out.station.callsign, "PE1ABC-7");
  EXPECT_DOUBLE_EQ(out.station.latitude, -33.5);
  EXPECT_DOUBLE_EQ(out.station.longitude, 151.25);
  // A receive-only listener forwards under any name.
  for (const char* name : {"TEST", "SWL-JOHN"}) {
    EXPECT_TRUE(check_options("satcon", {"http://127.0.0.1:1/t"}, name, "1", "2", out, error)) << error;
    EXPECT_EQ(out.station.callsign, name);
  }

  // None of the four: no forwarding, no error.
  Options none;
  EXPECT_TRUE(check_options("satcon", {}, nullptr, nullptr, nullptr, none, error));
  EXPECT_TRUE(none.urls.empty());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DefaultQueuePath, XdgStateHomeThenHome) {
  support::TempDir dir;
  {
    ScopedEnv xdg("XDG_STATE_HOME", dir.file("state/").c_str());
    std::string path, error;
    ASSERT_TRUE(default_queue_path(path, error)) << error;
    EXPECT_EQ(path, dir.file("state/satcon/sids-queue.sqlite"));
    EXPECT_EQ(mode_of(dir.file("state")), 0700u);
    EXPECT_EQ(mode_of(dir.file("state/satcon")), 0700u);
  }
  {
    // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
    ScopedEnv xdg("XDG_STATE_HOME", "relative/state");
    ScopedEnv home("HOME", dir.file("home").c_str());
    std::string path, error;
    ASSERT_TRUE(default_queue_path(path, error)) << error;
    EXPECT_EQ(path, dir.file("home/.local/state/satcon/sids-queue.sqlite"));
    for (const char* d : {"home", "home/.local", "home/.local/state", "home/.local/state/satcon"})
      EXPECT_EQ(mode_of(dir.file(d)), 0700u) << d;
  }
}

TEST(DefaultQueuePath, FileInTheWayIsOneLine) {
  support::TempDir dir;
  dir.write("state", "not a directory");
  ScopedEnv xdg("XDG_STATE_HOME", dir.file("state").c_str());
  std::string path, error;
  EXPECT_FALSE(default_queue_path(path, error));
  EXPECT_EQ(error, "cannot make the directory " + dir.file("state") + " for the SiDS queue: Not a directory");
}

TEST(LogPathFor, BesideTheQueue) {
  EXPECT_EQ(log_path_for("/home/op/.local/state/satcon/sids-queue.sqlite"), "/home/op/.local/state/satcon/sids.log");
  EXPECT_EQ(log_path_for("archive.sqlite"), "sids.log");
  EXPECT_EQ(log_path_for("data/archive.sqlite"), "data/sids.log");
}

}  // namespace
}  // namespace satcon::sids
