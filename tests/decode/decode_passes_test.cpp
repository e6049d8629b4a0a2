// satcon-decode --passes: its options, the same passes as the orbit module finds in each
// format and in time order, bad and old element sets named, and the passes kept in the archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "decode_support.h"
#include "orbit/orbit.h"

using namespace satcon;
using namespace satcon::test;
using support::TempDir;

namespace {

const std::string kTle = source_path("tests/orbit/data/satellites.tle");
constexpr int64_t kFrom = 1797811200;  // 2026-12-21T00:00:00Z

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string slurp(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

RunResult run(std::vector<const char*> args) {
  args.insert(args.begin(), "satcon-decode");
  const DecodeOptions o = parse_decode_arguments(static_cast<int>(args.size()), args.data());
  RunResult r;
  if (o.action != DecodeOptions::Action::passes) {
    r.err = o.error;
    return r;
  }
  FixedClock clock;
  clock.set_ms(kFrom * 1000 + 500);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  DecodeEnv env{clock};
  env.out_fd = ::fileno(out);
  env.err = err;
  r.status = print_passes(o, env);
  std::fflush(err);
  r.out = slurp(out);
  r.err = slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(PassesOptions, Table) {
  const std::string tle = "--tle=" + kTle;
  const struct {
    std::vector<const char*> args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4"}, nullptr},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--alt", "30", "--from", "2026-12-21T06:00Z",
        "--hours", "2.5", "--min-elevation", "10", "--downlink", "dove=145.8", "--format", "csv"},
       nullptr},
      {{"--passes", tle.c_str()},
       "--tle needs the station's position: --lat DEGREES and --lon DEGREES (and --alt METRES)"},
      {{"--passes", tle.c_str(), "--lat", "52"}, "--tle needs the station's position"},
      {{"--passes", "--lat", "52", "--lon", "4"}, "--lat is only used with --tle FILE or --sids URL"},
      {{"--passes", tle.c_str(), "--lat", "91", "--lon", "4"}, "--lat \"91\" is not a latitude"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--alt", "high"}, "--alt \"high\" is not a height"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--min-elevation", "90"}, "--min-elevation \"90\""},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--downlink", "AO7=145.9"},
       "--downlink \"AO7=145.9\" is not SATELLITE=MHZ"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--downlink", "DOVE"}, "is not SATELLITE=MHZ"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--from", "2026-12-21 00:00"},
       "--from \"2026-12-21 00:00\" is not a UTC time such as 2026-12-21T00:00:00Z"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--from", "2026-02-29T00:00Z"}, "is not a UTC time"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--hours", "0"}, "--hours \"0\" is not a number of hours"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "--format", "hex"}, "--passes prints text, json or csv"},
      {{"--passes", tle.c_str(), "--lat", "52", "--lon", "4", "a.kiss"}, "no capture or live line"},
      {{"--passes", "--lat", "52", "--lon", "4", "--sids", "http://127.0.0.1/t", "--callsign", "PE1ABC"},
       "--passes needs --tle FILE"},
      {{tle.c_str(), "--lat", "52", "--lon", "4"}, "--tle belongs to --passes, or to --http for the web view's passes page"},
      {{"--alt", "3"}, "--alt is only used with --tle FILE"},
      {{"--from", "2026-12-21T00:00:00Z"}, "--from belongs to --passes"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"satcon-decode"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const DecodeOptions o = parse_decode_arguments(static_cast<int>(argv.size()), argv.data());
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    if (!c.error) {
      EXPECT_EQ(o.action, DecodeOptions::Action::passes) << o.error;
    } else {
      EXPECT_EQ(o.action, DecodeOptions::Action::usage_error);
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
  }
  const char* args[] = {"satcon-decode", "--passes", "--tle", kTle.c_str(), "--lat=-33.9", "--lon=151.2", "--alt=58",
                        "--from=2026-12-21T06:30:15Z", "--min-elevation=5", "--downlink=LUSAT=437.15"};
  const DecodeOptions o = parse_decode_arguments(10, args);
  EXPECT_EQ(o.prediction.station.latitude, -33.9);
  EXPECT_EQ(o.prediction.station.altitude, 58);
  EXPECT_EQ(o.prediction.min_elevation, 5);
  EXPECT_EQ(o.prediction.downlink_mhz[3], 437.15);
  EXPECT_EQ(o.prediction.downlink_mhz[1], 145.825);
  EXPECT_EQ(*o.from, kFrom + 6 * 3600 + 30 * 60 + 15);
  // Both --sids and --tle take the one position.
  const char* both[] = {"satcon-decode", "--sids", "http://127.0.0.1/t", "--callsign", "PE1ABC", "--lat", "52",
                        "--lon", "4", "--tle", kTle.c_str(), "a.kiss"};
  EXPECT_EQ(parse_decode_arguments(12, both).error, "--tle belongs to --passes, or to --http for the web view's passes page");
  // The web view of a live line shows the passes of the same sets and place.
  const char* web[] = {"satcon-decode", "--kiss-tcp", "localhost", "--http", ":0", "--tle", kTle.c_str(),
                       "--lat", "52", "--lon", "4"};
  const DecodeOptions w = parse_decode_arguments(11, web);
  EXPECT_EQ(w.action, DecodeOptions::Action::run) << w.error;
  EXPECT_EQ(w.prediction.tle, kTle);
  EXPECT_EQ(w.prediction.station.latitude, 52);
}

TEST(Passes, EveryFormatGivesTheOrbitModulesPassesInTimeOrder) {
  const RunResult json = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.01", "--lon", "4.35", "--alt", "30",
                              "--from", "2026-12-21T00:00:00Z", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const auto rows = lines_of(json.out);

  // What the module finds for each satellite, gathered.
  std::ifstream in(kTle);
  std::stringstream text;
  text << in.rdbuf();
  const orbit::TleText sets = orbit::read_tles(text.str());
  std::size_t expected = 0;
  const orbit::Station station{52.01, 4.35, 30};
  for (const auto& set : sets.sets) expected += orbit::find_passes(orbit::Orbit(set), station, kFrom, kFrom + 86400.0).size();
  ASSERT_EQ(rows.size(), expected);
  ASSERT_GT(expected, 20u);

  std::string previous;
  for (const std::string& row : rows) {
    const auto j = nlohmann::json::parse(row);
    const std::string aos = j["aos"];
    EXPECT_LE(previous, aos);
    previous = aos;
    const int sat = orbit::satellite_of(orbit::ElementSet{.name = j["satellite"]});
    ASSERT_GE(sat, 0) << row;
    EXPECT_EQ(j["norad"], kSatellites[sat].catalog_number);
    EXPECT_GT(j["max_elevation"].get<double>(), 0);
    EXPECT_GT(j["aos_doppler_hz"].get<double>(), 0);  // coming closer at the rise
    EXPECT_LT(j["los_doppler_hz"].get<double>(), 0);
    EXPECT_EQ(j["downlink_mhz"].get<double>(), kSatellites[sat].downlink_mhz);
  }

  const RunResult csv = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.01", "--lon", "4.35", "--alt", "30",
                             "--from", "2026-12-21T00:00:00Z", "--format", "csv", "--downlink", "DOVE=2401.2"});
  const auto csv_rows = lines_of(csv.out);
  ASSERT_EQ(csv_rows.size(), rows.size() + 1);
  EXPECT_EQ(csv_rows[0],
            "satellite,norad,aos,aos_azimuth,max,max_elevation,max_azimuth,los,los_azimuth,duration_s,"
            "downlink_mhz,aos_doppler_hz,los_doppler_hz");
  const RunResult txt = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.01", "--lon", "4.35", "--alt", "30",
                             "--from", "2026-12-21T00:00:00Z"});
  const auto txt_rows = lines_of(txt.out);
  ASSERT_EQ(txt_rows.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto j = nlohmann::json::parse(rows[i]);
    const std::string aos = j["aos"], max = j["max"], sat = j["satellite"];
    // The same pass on the same row of each.
    EXPECT_EQ(csv_rows[i + 1].substr(0, csv_rows[i + 1].find(',')), sat);
    EXPECT_NE(csv_rows[i + 1].find("," + aos + ","), std::string::npos) << csv_rows[i + 1];
    EXPECT_EQ(txt_rows[i + 1].substr(0, sat.size()), sat);
    EXPECT_NE(txt_rows[i + 1].find(aos.substr(0, 10) + " " + aos.substr(11, 8)), std::string::npos) << txt_rows[i + 1];
    EXPECT_NE(txt_rows[i + 1].find(max.substr(11, 8)), std::string::npos) << txt_rows[i + 1];
    if (sat == "DOVE") {
      EXPECT_NE(csv_rows[i + 1].find(",2401.2000,"), std::string::npos) << csv_rows[i + 1];
    }
  }
  // --hours and --min-elevation narrow it; the default start is the clock's second.
  const RunResult narrow = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.01", "--lon", "4.35", "--alt", "30",
                                "--hours", "12", "--min-elevation", "30", "--format", "json"});
  const auto high = lines_of(narrow.out);
  ASSERT_FALSE(high.empty());
  EXPECT_LT(high.size(), rows.size() / 2);
  for (const std::string& row : high) {
    const auto j = nlohmann::json::parse(row);
    EXPECT_GE(j["max_elevation"].get<double>(), 30);
    EXPECT_LT(j["aos"].get<std::string>(), "2026-12-21T12:00:00Z");
  }
}

TEST(Passes, BadAndOldSetsAreNamedAndTheOthersUsed) {
  TempDir dir;
  std::ifstream in(kTle);
  std::stringstream good;
  good << in.rdbuf();
  std::string text = good.str();
  // DOVE's line 2 with a wrong checksum.
  const std::size_t at = text.find("2 20440");
  text[at + 68] = text[at + 68] == '0' ? '1' : '0';
  const std::string path = dir.file("sets.tle");
  std::ofstream(path) << text;
  const RunResult r = run({"--passes", "--tle", path.c_str(), "--lat", "52", "--lon", "4", "--from",
                           "2027-03-01T00:00:00Z", "--format", "csv"});
  EXPECT_EQ(r.status, 0);
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0].rfind("satcon-decode: " + path + ": element set DOVE (text line 4), line 2, column 69: the checksum is", 0), 0u)
      << err[0];
  EXPECT_NE(err[0].find("; the set is not used"), std::string::npos);
  EXPECT_EQ(err[1], "satcon-decode: warning: the newest element set of PACSAT (PACSAT) has its epoch 2026-12-20, 70 "
                    "days ago; its predictions may be far off");
  for (const std::string& row : lines_of(r.out)) EXPECT_EQ(row.find("DOVE"), std::string::npos) << row;
  EXPECT_NE(r.out.find("LUSAT,"), std::string::npos);

  // A file without any of the four, and one that is not there.
  const std::string other = dir.file("other.tle");
  std::ofstream(other) << "ISS (ZARYA)\n"
                          "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927\n"
                          "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537\n";
  RunResult none = run({"--passes", "--tle", other.c_str(), "--lat", "52", "--lon", "4"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "satcon-decode: " + other +
                          " holds no usable element set of PACSAT, DOVE, WEBER or LUSAT (NORAD 20439-20442, or "
                          "their names)\n");
  EXPECT_EQ(none.out, "");
  none = run({"--passes", "--tle", dir.path().c_str(), "--lat", "52", "--lon", "4"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "satcon-decode: cannot read the element sets " + dir.path() +
                          ": it is a directory, not a file\n");
}

TEST(Passes, KeptInTheArchiveAndReplacedByANewerPrediction) {
  TempDir dir;
  const std::string archive = dir.file("a.sqlite");
  RunResult r = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.01", "--lon", "4.35", "--from",
                     "2026-12-21T00:00:00Z", "--hours", "24", "--format", "json", "--archive", archive.c_str()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<ArchivedPass> kept;
  std::string error;
  ASSERT_TRUE(read_passes(archive, "DOVE", kFrom * 1000, (kFrom + 86400) * 1000, kept, error)) << error;
  std::size_t dove_rows = 0;
  for (const std::string& row : lines_of(r.out)) dove_rows += row.find("\"DOVE\"") != std::string::npos;
  ASSERT_EQ(kept.size(), dove_rows);
  ASSERT_FALSE(kept.empty());
  for (const ArchivedPass& p : kept) {
    EXPECT_EQ(p.norad, 20440);
    EXPECT_LT(p.aos_ms, p.max_ms);
    EXPECT_LT(p.max_ms, p.los_ms);
  }
  // The second half of the day again, from a station a little way off: its passes replace
  // those of that half, the first half's stay.
  r = run({"--passes", "--tle", kTle.c_str(), "--lat", "52.5", "--lon", "4.35", "--from", "2026-12-21T12:00:00Z",
           "--hours", "12", "--format", "csv", "--archive", archive.c_str()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<ArchivedPass> again;
  ASSERT_TRUE(read_passes(archive, "DOVE", kFrom * 1000, (kFrom + 86400) * 1000, again, error)) << error;
  std::size_t first_half = 0, moved = 0;
  for (const ArchivedPass& p : again) {
    if (p.los_ms <= (kFrom + 43200) * 1000) {
      ++first_half;
      continue;
    }
    bool same = false;
    for (const ArchivedPass& q : kept) same = same || q.aos_ms == p.aos_ms;
    moved += !same;
  }
  std::size_t first_before = 0;
  for (const ArchivedPass& p : kept) first_before += p.los_ms <= (kFrom + 43200) * 1000;
  EXPECT_EQ(first_half, first_before);
  EXPECT_GT(moved, 0u);
  // An archive that cannot be written: the passes are still printed, the status says it failed.
  const std::string blocked = dir.file("no/such/dir/a.sqlite");
  r = run({"--passes", "--tle", kTle.c_str(), "--lat", "52", "--lon", "4", "--archive", blocked.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot keep the passes in the archive " + blocked + ": "), std::string::npos) << r.err;
  EXPECT_FALSE(r.out.empty());
}

}  // namespace
