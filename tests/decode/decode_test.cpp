// satcon-decode in-process: the output buffer, golden outputs of the example pass, JSON and CSV
// read back by parsers and checked against the simulator's frames, calibration warnings, and
// the inputs' errors.
#include "decode/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cp437/cp437.h"
#include "decode_support.h"
#include "kiss/kiss.h"
#include "sim.h"
#include "support/calibration.h"
#include "telemetry/telemetry.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using test::decode_bytes;
using test::kClockMs;
using test::mask_times;
using test::read_file;
using test::source_path;

// ---- The output buffer ----

// A sink that counts its writes and can be told to fail like a closed pipe.
class CountingSink final : public OutputSink {
 public:
  bool write(const char* p, std::size_t n) override {
    // Failing calls are counted too, because the count goes up before the failure is looked at.
    // The second half of the test below needs that, since it expects exactly one write on a sink
    // that fails from the start.
    ++writes;
    if (fail) {
      // errno has to be set before the return, as the test reads it back through out.error() after
      // the failed flush.
      errno = EPIPE;
      return false;
    }
    data.append(p, n);
    return true;
  }
  int writes = 0;
  bool fail = false;
  std::string data;
};

// The first block checks that the bytes arrive complete and in order with few writes, the second
// that a failed sink is left alone while the caller goes on appending.
TEST(OutputBuffer, GathersWritesAndStopsAfterAFailure) {
  CountingSink sink;
  {
    OutputBuffer out(sink, 8192);
    std::string expect;
    for (int i = 0; i < 1000; ++i) {
      const std::string line = "frame " + std::to_string(i) + "\n";
      out.append(line);
      expect += line;
    }
    // A piece larger than the whole buffer goes through in buffer-sized writes.
    const std::string big(20000, 'x');
    out.append(big);
    expect += big;
    // What is still in the buffer reaches the sink only with this flush, so the comparison of the
    // data has to come after it.
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(sink.data, expect);
    // One write per filled buffer, not one per append.
    EXPECT_LE(sink.writes, static_cast<int>(expect.size() / 8192) + 2);
  }
  {
    CountingSink gone;
    gone.fail = true;
    OutputBuffer out(gone, 4096);
    for (int i = 0; i < 10000; ++i) {
      // room() must go on giving 100 writable bytes after the failure, because the caller fills
      // them without asking whether the output still works. The loop makes 1,000,000 bytes, over
      // 240 times the buffer, so nearly all of it comes after the first failed write.
      char* p = out.room(100);
      std::memset(p, 'y', 100);
      out.commit(p + 100);
    }
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), EPIPE);
    // The first failure ends the writing: no system call per frame after it.
    EXPECT_EQ(gone.writes, 1);
  }
}

// ---- Golden outputs of the example pass ----

struct Golden {
  // The format also picks the binary's --format word in the last tests, where its number is used
  // as an index; the place in the table below does not matter for that.
  OutputFormat format;
  const char* file;
};
constexpr Golden kGoldens[] = {
    {OutputFormat::text, "pass.txt"},
    {OutputFormat::json, "pass.jsonl"},
    {OutputFormat::csv, "pass.csv"},
    {OutputFormat::hex, "pass.hex"},
};

TEST(Golden, ExamplePassInEveryFormat) {
  const std::string capture = read_file(source_path("examples/pass.kiss"));
  // read_file gives "" for a file that cannot be read, so without this check a wrong path would
  // look like a capture with no frames.
  ASSERT_FALSE(capture.empty());
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    std::vector<std::string> warnings;
    const std::string got = decode_bytes(capture, g.format, source_path("examples"), &warnings);
    EXPECT_TRUE(warnings.empty());
    const std::string want = read_file(source_path(std::string("tests/decode/golden/") + g.file));
    ASSERT_FALSE(want.empty());
    // Line by line, so a difference shows where it is.
    std::istringstream a(got), b(want);
    std::string la, lb;
    int line = 0;
    while (true) {
      // Both lines are read before either result is looked at, so ga and gb belong to the same
      // line number. If only one of the outputs has ended they differ, and the check below fails
      // with that line; if both have, the loop simply ends.
      const bool ga = static_cast<bool>(std::getline(a, la));
      const bool gb = static_cast<bool>(std::getline(b, lb));
      ++line;
      if (!ga || !gb) {
        EXPECT_EQ(ga, gb) << "the outputs end at different lines, line " << line;
        break;
      }
      // ASSERT ends the test at the first different line, as one missing line would make each
      // later pair differ too.
      ASSERT_EQ(la, lb) << "line " << line;
    }
  }
}

TEST(Golden, TheTimeStampedPassGivesTheSameRecordsAtTheSimulatorsTimes) {
  const std::string plain = read_file(source_path("examples/pass.kiss"));
  const std::string stamped = read_file(source_path("examples/pass-timestamps.kiss"));
  ASSERT_FALSE(stamped.empty());
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    const std::string a = decode_bytes(plain, g.format, source_path("examples"));
    const std::string b = decode_bytes(stamped, g.format, source_path("examples"));
    // The outputs must differ before masking. Otherwise recorded times that were ignored would go
    // unnoticed, as masking makes both sides equal anyway.
    EXPECT_NE(a, b);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole outputs.
    EXPECT_TRUE(mask_times(a) == mask_times(b));
  }
  // Every frame has its own recorded time, none the clock's, and they advance with the line.
  std::istringstream lines(decode_bytes(stamped, OutputFormat::json, source_path("examples")));
  std::string previous;
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // These times have a fixed width with the largest unit first, so comparing them as strings
    // compares them as times. previous starts empty, which sorts before the first time, and two
    // equal times in a row fail.
    const std::string t = json::parse(line).at("time");
    EXPECT_NE(t, "1989-02-14T06:07:08.250Z");
    EXPECT_GT(t, previous);
    previous = t;
  }
  // Without the count, an output with no lines would pass, as the loop's checks would not run at
  // all.
  EXPECT_EQ(n, 300);
}

// ---- JSON and CSV against the simulator's frames ----

// The simulator's frames with their KISS bytes.
struct Pass {
  std::vector<sim::SimFrame> frames;
  std::string bytes;
};

// Builds a pass of `count` frames. kiss_encode adds each frame to the end of the same vector, so
// frame i of `frames` is the i-th frame in `bytes`; the tests rely on this to pair output lines
// with simulated frames by counting.
Pass simulated_pass(uint32_t seed, int count) {
  Pass p;
  sim::PassGenerator gen(seed);
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    p.frames.push_back(gen.next());
    sim::kiss_encode(sim::build_frame(p.frames.back().frame), out);
  }
  p.bytes.assign(out.begin(), out.end());
  return p;
}

// The calibration records of the example files, read here column by column on their own.
struct CalLine {
  std::string name, units;
  double a = 0, b = 0, c = 0;
};
// The map's key is the satellite's index in kSatelliteNames, and a record's place in the vector is
// its channel number, since line k of a file is channel k. The tests look up
// cal.at(satellite).at(channel), which throws when there is no such record.
std::map<int, std::vector<CalLine>> example_calibration() {
  std::map<int, std::vector<CalLine>> out;
  for (int s = 0; s < 4; ++s) {
    std::istringstream in(read_file(source_path(std::string("examples/") + sim::kSatelliteNames[s])));
    for (std::string line; std::getline(in, line);) {
      CalLine l;
      // The columns follow each other without gaps: the name from 6 for 15 characters, then the
      // three coefficients from 21, 34 and 46, and the units from 59. The padding behind a number
      // does no harm, as std::stod stops at the first character that is not part of it.
      l.name = line.substr(6, 15);
      // The colon ends the name, so the padding after it is dropped too. Without a colon, find
      // gives npos and all 15 characters stay.
      l.name = l.name.substr(0, l.name.find(':'));
      l.a = std::stod(line.substr(21, 13));
      l.b = std::stod(line.substr(34, 12));
      l.c = std::stod(line.substr(46, 13));
      // Reading with >> skips leading blanks and stops at the next one, so the units are a single
      // word.
      std::istringstream(line.substr(59)) >> l.units;
      out[s].push_back(l);
    }
  }
  return out;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// The information as the frame text shows it, bytes from 80h as the screen's characters.
std::string shown_info(const std::vector<uint8_t>& info) {
  std::string s;
  for (uint8_t b : info) {
    // A zero byte ends the shown text even when more bytes follow: 'T', '0', '1', 0, 23h, 40h
    // gives "T01". The bytes after it are still compared through info_hex, which covers the whole
    // information.
    if (b == 0) break;
    // A carriage return is shown as a line feed, which is why the uptime check further down looks
    // for '\n' to find the end of the first line.
    const uint8_t c = b == '\r' ? '\n' : b;
    s += c < 0x80 ? std::string(1, static_cast<char>(c)) : cp437_to_utf8(std::string(1, static_cast<char>(c)));
  }
  return s;
}

// The SSID is written even when it is 0, as in "TLM-0".
std::string callsign(const sim::Address& a) { return a.call + "-" + std::to_string(a.ssid); }

const char* sim_kind(sim::Kind k) {
  switch (k) {
    case sim::Kind::i_frame: return "I";
    case sim::Kind::rr: return "RR";
    case sim::Kind::rnr: return "RNR";
    case sim::Kind::rej: return "REJ";
    case sim::Kind::sabm: return "SABM";
    case sim::Kind::ua: return "UA";
    case sim::Kind::disc: return "DISC";
    case sim::Kind::dm: return "DM";
    case sim::Kind::frmr: return "FRMR";
    // The kinds named by what they carry, such as telemetry, status, uptime and beacon, are all UI
    // frames on the air. A kind added to the simulator lands here too unless it gets a case of its
    // own.
    default: return "UI";
  }
}

// Line i of the output is held against frame i of the pass. Expected values are worked out from
// the simulator's own data and from the calibration read above, not with the decoder's functions,
// so an error in the decoder cannot hide by being on both sides.
TEST(Json, EveryFieldAgreesWithTheSimulatedFrames) {
  const Pass pass = simulated_pass(4242, 1500);
  const auto cal = example_calibration();
  const std::string out = decode_bytes(pass.bytes, OutputFormat::json, source_path("examples"));
  std::istringstream lines(out);
  std::size_t i = 0;
  int kinds_seen = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    // Guards the index below when the decoder gives more lines than there were frames; too few
    // lines are caught by the count after the loop.
    ASSERT_LT(i, pass.frames.size());
    const sim::SimFrame& f = pass.frames[i];
    SCOPED_TRACE(testing::Message() << "frame " << i << " (" << sim::kind_name(f.kind) << "): " << line);
    const json j = json::parse(line);  // throws, failing the test, on anything but JSON

    EXPECT_EQ(j.at("time"), "1989-02-14T06:07:08.250Z");
    EXPECT_EQ(j.at("source"), callsign(f.frame.src));
    EXPECT_EQ(j.at("destination"), callsign(f.frame.dst));
    std::vector<std::string> digis;
    for (const sim::Address& d : f.frame.digis) digis.push_back(callsign(d));
    EXPECT_EQ(j.at("digipeaters").get<std::vector<std::string>>(), digis);

    const json& control = j.at("control");
    EXPECT_EQ(control.at("kind"), sim_kind(f.kind));
    EXPECT_EQ(control.at("byte"), f.frame.control);
    // In the control byte nr is the top three bits, pf is bit 4 and ns is bits 1 to 3. For 72h,
    // 0111 0010 in binary, c >> 5 is 3, (c >> 4) & 1 is 1 and (c >> 1) & 7 is 1.
    const unsigned c = f.frame.control;
    if (f.kind == sim::Kind::i_frame) {
      EXPECT_EQ(control.at("nr"), c >> 5);
      EXPECT_EQ(control.at("ns"), (c >> 1) & 7);
      EXPECT_EQ(control.at("pf"), (c >> 4) & 1);
    } else if (f.kind == sim::Kind::rr || f.kind == sim::Kind::rnr || f.kind == sim::Kind::rej) {
      EXPECT_EQ(control.at("nr"), c >> 5);
      EXPECT_FALSE(control.contains("ns"));
    } else {
      EXPECT_FALSE(control.contains("nr"));
      EXPECT_EQ(control.at("pf"), (c >> 4) & 1);
    }

    // A negative pid in the simulator's frame means that it has no PID byte. JSON must then hold
    // null for both pid and info, not leave the keys out: at() throws on a missing key. info_hex
    // is compared for every frame, with or without a PID.
    const bool has_pid = f.frame.pid >= 0;
    if (has_pid) {
      EXPECT_EQ(j.at("pid"), f.frame.pid);
      EXPECT_EQ(j.at("info"), shown_info(f.frame.info));
    } else {
      EXPECT_TRUE(j.at("pid").is_null());
      EXPECT_TRUE(j.at("info").is_null());
    }
    EXPECT_EQ(j.at("info_hex"), hex_of(f.frame.info));

    const bool from_satellite = f.kind == sim::Kind::telemetry || f.kind == sim::Kind::status ||
                                f.kind == sim::Kind::uptime || f.kind == sim::Kind::beacon;
    if (from_satellite) {
      EXPECT_EQ(j.at("satellite"), sim::kSatelliteNames[f.satellite]);
    }

    if (f.kind == sim::Kind::telemetry) {
      kinds_seen |= 1;
      const json& ch = j.at("channels");
      // ASSERT, because the loop uses k as an index into both lists. The pairs are compared by
      // place, so the channels must also come in the order in which the frame carried them.
      ASSERT_EQ(ch.size(), f.channels.size());
      for (std::size_t k = 0; k < ch.size(); ++k) {
        const auto [number, raw] = f.channels[k];
        const CalLine& l = cal.at(f.satellite).at(number);
        EXPECT_EQ(ch[k].at("channel"), number);
        EXPECT_EQ(ch[k].at("raw"), raw);
        EXPECT_EQ(ch[k].at("name"), l.name);
        EXPECT_EQ(ch[k].at("units"), l.units);
        // The raw count as a double, for the polynomial a + b*x + c*x*x. A record with 1.0, 1.0
        // and 0.0 turns a raw 100 into 101.
        const double x = raw;
        EXPECT_NEAR(ch[k].at("value").get<double>(), l.a + l.b * x + l.c * x * x, 1e-3);
      }
    } else {
      EXPECT_FALSE(j.contains("channels"));
    }

    if (f.kind == sim::Kind::status) {
      kinds_seen |= 2;
      const json& s = j.at("status");
      const sim::StatusValues& v = f.status;
      // Satellite 1 shows the two transmitter bits as they are, the others show them inverted.
      // With tx_bits 01 in binary, satellite 1 has TXA 1 and TXB 0, and the others have TXA 0 and
      // TXB 1.
      const bool dove = f.satellite == 1;
      EXPECT_EQ(s.at("BCR"), v.bcr);
      // Only the low four bits are the power: 3Ah must read as 10.
      EXPECT_EQ(s.at("TX Pwr"), v.tx_power & 0x0F);
      EXPECT_EQ(s.at("TXA"), dove ? (v.tx_bits & 1) : 1 - (v.tx_bits & 1));
      EXPECT_EQ(s.at("TXB"), dove ? (v.tx_bits >> 1 & 1) : 1 - (v.tx_bits >> 1 & 1));
      if (f.satellite <= 1) {
        // Bit 7 inverted: 80h gives 0, and 00h gives 1.
        EXPECT_EQ(s.at("SbT"), 1 - (v.sbt >> 7 & 1));
      }
      if (f.satellite == 0) {
        EXPECT_EQ(s.at("SCR"), v.scr);
        EXPECT_EQ(s.at("LP"), v.lp);
        EXPECT_EQ(s.at("HI"), v.hi);
        EXPECT_EQ(s.at("BT"), v.bt);
        EXPECT_EQ(s.at("WC"), v.wc);
      }
      // The size catches extra keys that the checks above would not see. BCR, TX Pwr, TXA and TXB
      // make 4, SbT makes 5 for satellite 1, and SCR, LP, HI, BT and WC bring satellite 0 to 10.
      EXPECT_EQ(s.size(), f.satellite == 0 ? 10u : f.satellite == 1 ? 5u : 4u);
    }

    if (f.kind == sim::Kind::uptime) {
      kinds_seen |= 4;
      const std::string text = shown_info(f.frame.info);
      // The first line, cut at 58 characters. When there is no line feed find gives npos, the
      // largest value, so min takes 58.
      const std::string shown = text.substr(0, std::min<std::size_t>(58, text.find('\n')));
      EXPECT_EQ(j.at("uptime"), shown);
    } else {
      EXPECT_FALSE(j.contains("uptime"));
    }
  }
  EXPECT_EQ(i, pass.frames.size());
  // One bit each for telemetry, status and uptime, 1 + 2 + 4. A pass without one of these kinds
  // would leave its checks unused and still look good, so it fails here.
  EXPECT_EQ(kinds_seen, 7);
}

// RFC 4180 records: fields split at commas outside quotes, "" inside quotes a quote, CRLF ends.
std::vector<std::vector<std::string>> parse_csv(const std::string& s) {
  // There is one row with one empty field from the start, so rows.back().back() exists at every
  // step, even for an empty input.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Taken anew for each character, because adding a field or a row can move the strings and
    // leave an older reference dangling.
    std::string& field = rows.back().back();
    if (quoted) {
      // The doubled quote has to be tried before the single one, which would otherwise close the
      // field too early. For example, "Temp, ""box""" reads as Temp, "box" with its comma kept,
      // and only the last quote closes the field.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      // The 1 is the size of the new row: one empty field, ready for the next character.
      rows.emplace_back(1);
    } else {
      // EXPECT and not ASSERT, here and below, because ASSERT returns without a value and this
      // function has to return its rows.
      EXPECT_NE(c, '\n') << "a bare line feed outside quotes at " << i;
      field += c;
    }
  }
  // After the final line end, the row just opened holds one empty field. That is what a complete
  // output leaves behind, and it is taken off so that callers see real records only. An empty
  // input therefore gives no rows.
  EXPECT_TRUE(rows.back().size() == 1 && rows.back()[0].empty()) << "the last row has no line end";
  rows.pop_back();
  return rows;
}

TEST(Csv, RowsAgreeWithTheJsonOfTheSameFrames) {
  const Pass pass = simulated_pass(99, 800);
  const auto rows = parse_csv(decode_bytes(pass.bytes, OutputFormat::csv, source_path("examples")));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "satellite", "channel", "name", "raw", "value", "units"}));

  // Numbers compared as the values they stand for, not as their spelling.
  auto number = [](const std::string& s) {
    // An empty field stays empty, as std::stod throws when there is no number to read.
    if (s.empty()) return s;
    char v[32];
    // Nine significant digits, so "1.50" and "1.5" both become "1.5".
    std::snprintf(v, sizeof v, "%.9g", std::stod(s));
    return std::string(v);
  };
  // The same values from the JSON of the same frames, one row each, in frame and line order.
  std::vector<std::vector<std::string>> want;
  std::istringstream lines(decode_bytes(pass.bytes, OutputFormat::json, source_path("examples")));
  int status_rows = 0;
  for (std::string line; std::getline(lines, line);) {
    // ordered_json keeps the keys in the order they were written. The plain json type sorts them
    // by name, and the status rows would then be expected in another order than the CSV has them.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    const std::string time = j.at("time");
    const std::string sat = j.value("satellite", "");
    if (j.contains("channels")) {
      for (const auto& c : j.at("channels")) {
        // This needs calibration for every channel in the pass, which the example files give: a
        // null name or units would not convert to a string, and a null value would make std::stod
        // throw.
        want.push_back({time, sat, std::to_string(c.at("channel").get<int>()), c.at("name"),
                        std::to_string(c.at("raw").get<int>()), number(c.at("value").dump()), c.at("units")});
      }
    } else if (j.contains("status")) {
      for (const auto& [name, v] : j.at("status").items()) {
        const std::string n = std::to_string(v.get<int>());
        // A status value has its key in the channel column, the same number as raw and value, and
        // neither name nor units.
        want.push_back({time, sat, name, "", n, n, ""});
        ++status_rows;
      }
    }
  }
  EXPECT_GT(status_rows, 0);
  ASSERT_EQ(rows.size() - 1, want.size());
  // Row 0 is the heading, so row k belongs to want[k - 1]. The size check above keeps that index
  // in range.
  for (std::size_t k = 1; k < rows.size(); ++k) {
    std::vector<std::string> r = rows[k];
    ASSERT_EQ(r.size(), 7u) << k;
    r[5] = number(r[5]);
    EXPECT_EQ(r, want[k - 1]) << "row " << k;
  }
}

// ---- Calibration files that are missing or odd ----

using support::TempDir;

// Only DOVE gets a usable file. PACSAT and LUSAT have none and WEBER's name is taken by a
// directory, which must count as unusable just the same.
TEST(Calibration, MissingFilesWarnOnceEachAndGiveRawValues) {
  TempDir dir;
  dir.write("DOVE", read_file(source_path("examples/DOVE")));
  ::mkdir((dir.path() + "/WEBER").c_str(), 0700);  // unusable: a directory
  const Pass pass = simulated_pass(7, 2000);
  std::vector<std::string> warnings;
  const std::string out = decode_bytes(pass.bytes, OutputFormat::json, dir.path(), &warnings);

  // Three warnings for 2000 frames: one for each unusable file, not one for each frame that needed
  // it.
  ASSERT_EQ(warnings.size(), 3u);
  std::string all;
  for (const std::string& w : warnings) all += w + "\n";
  EXPECT_NE(all.find(dir.path() + "/PACSAT"), std::string::npos) << all;
  EXPECT_NE(all.find(dir.path() + "/WEBER"), std::string::npos) << all;
  EXPECT_NE(all.find(dir.path() + "/LUSAT"), std::string::npos) << all;
  EXPECT_EQ(all.find("DOVE"), std::string::npos) << all;

  std::istringstream lines(out);
  int calibrated = 0, raw_only = 0;
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line);
    if (!j.contains("channels")) continue;
    for (const json& c : j.at("channels")) {
      if (j.at("satellite") == "DOVE") {
        EXPECT_TRUE(c.at("value").is_number());
        ++calibrated;
      } else {
        // Name, units and value are null together here, while raw stays. A readable record whose
        // value cannot be worked out is another case, tested below, and keeps its units.
        EXPECT_TRUE(c.at("value").is_null());
        EXPECT_TRUE(c.at("name").is_null());
        EXPECT_TRUE(c.at("units").is_null());
        EXPECT_TRUE(c.at("raw").is_number());
        ++raw_only;
      }
    }
  }
  EXPECT_GT(calibrated, 0);
  EXPECT_GT(raw_only, 0);

  // In CSV the missing values are empty fields.
  const auto rows = parse_csv(decode_bytes(pass.bytes, OutputFormat::csv, dir.path()));
  int empty_values = 0;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    // The channel column starts with a digit for telemetry and with a key such as BCR for status
    // rows. Status values need no calibration and are never empty, so they must be left out here.
    if (rows[k][1] == "PACSAT" && std::isdigit(static_cast<unsigned char>(rows[k][2][0]))) {
      EXPECT_EQ(rows[k][3], "");
      EXPECT_EQ(rows[k][5], "");
      EXPECT_EQ(rows[k][6], "");
      ++empty_values;
    }
  }
  EXPECT_GT(empty_values, 0);
}

// A file that is empty or no text is as unusable as a missing one: one warning each, with why,
// and raw values only; not made-up values or none, silently.
TEST(Calibration, EmptyAndBinaryFilesWarnOnceEach) {
  TempDir dir;
  ASSERT_TRUE(dir.write("DOVE", ""));
  // With Ctrl-Z as the first byte the file counts as empty, although a whole good calibration file
  // follows it: the warning expected below says "it is empty", the same as for DOVE's file of no
  // bytes.
  ASSERT_TRUE(dir.write("WEBER", std::string("\x1a") + read_file(source_path("examples/WEBER"))));  // Ctrl-Z first
  std::string noise;
  // 7919 is odd, so the low byte takes all 256 values in every 256 steps, starting with 0Dh and
  // FCh. The noise is the same in every run and contains zero and control bytes.
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xFF);
  ASSERT_TRUE(dir.write("PACSAT", noise));
  ASSERT_TRUE(dir.write("LUSAT", read_file(source_path("examples/LUSAT"))));
  const Pass pass = simulated_pass(7, 2000);
  std::vector<std::string> warnings;
  decode_bytes(pass.bytes, OutputFormat::json, dir.path(), &warnings);
  // The warnings are sorted because the list below is in alphabetical order, and the order in
  // which they arrive should not matter. LUSAT has a good file and must not appear.
  std::sort(warnings.begin(), warnings.end());
  const std::string raw = " telemetry has raw values only)";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "cannot use calibration file " + dir.path() + "/DOVE: it is empty (DOVE" + raw,
                          "cannot use calibration file " + dir.path() + "/PACSAT: it is not a text file (PACSAT" + raw,
                          "cannot use calibration file " + dir.path() + "/WEBER: it is empty (WEBER" + raw,
                      }));
}

// A coefficient beyond the float range gives no number: every format writes it as no value.
TEST(Calibration, AValueThatIsNoNumberReadsAsNoValueInEveryFormat) {
  TempDir dir;
  // Line k is channel k's record.
  ASSERT_TRUE(dir.write("DOVE", support::cal_line(0, "A", 0, 1, 0, "-") + support::cal_line(1, "B", 0, 1, 0, "-") +
                                    support::cal_line(2, "Temp", 1, 0, 0, "C").replace(21, 13, "1e400        ")));
  sim::Frame ui;
  ui.dst = {"TLM", 0};
  ui.src = {"DOVE", 1};
  // After "TLM:" comes one pair, channel 2 with a raw value of 100, so only the record with the
  // bad coefficient is used.
  ui.info = {'T', 'L', 'M', ':', 0x02, 100};
  std::vector<uint8_t> stream;
  sim::kiss_encode(sim::build_frame(ui), stream);
  const std::string bytes(stream.begin(), stream.end());
  const json j = json::parse(decode_bytes(bytes, OutputFormat::json, dir.path()));
  ASSERT_EQ(j.at("channels").size(), 1u);
  EXPECT_TRUE(j.at("channels")[0].at("value").is_null()) << j.dump();
  EXPECT_TRUE(j.at("channels")[0].at("units").is_string()) << "a calibrated channel, only its value is none";
  const auto rows = parse_csv(decode_bytes(bytes, OutputFormat::csv, dir.path()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][5], "");
  EXPECT_EQ(rows[1][6], "C");
}

TEST(Calibration, NamesAndUnitsAreQuotedAndEscaped) {
  TempDir dir;
  // Channel 0 named with a comma and a quote, channel 1 with a backslash and a high byte.
  std::string cal = "00    Temp, \"box\":   1.0          1.0         0.0          C\n";
  // The hex escape ends at the colon, which is no hex digit, so the name's last byte is B0h.
  cal += "01    Volt\\s \xB0:      0.0          2.0         0.0          V,x\n";
  // All four satellites get the same file, so it does not matter which of them sends the telemetry
  // in this short pass.
  for (const char* s : sim::kSatelliteNames) dir.write(s, cal);
  const Pass pass = simulated_pass(3, 40);
  const auto rows = parse_csv(decode_bytes(pass.bytes, OutputFormat::csv, dir.path()));
  bool saw0 = false, saw1 = false;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 7u);
    if (rows[k][2] == "0") {
      EXPECT_EQ(rows[k][3], "Temp, \"box\"");
      EXPECT_EQ(std::stod(rows[k][5]), 1.0 + std::stod(rows[k][4]));
      saw0 = true;
    }
    if (rows[k][2] == "1") {
      // CSV passes the byte B0h through as it is, while JSON below has it converted to a Unicode
      // character.
      EXPECT_EQ(rows[k][3], "Volt\\s \xB0");
      EXPECT_EQ(rows[k][6], "V,x");
      saw1 = true;
    }
  }
  EXPECT_TRUE(saw0 && saw1);

  std::istringstream lines(decode_bytes(pass.bytes, OutputFormat::json, dir.path()));
  bool json_seen = false;
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line);
    if (!j.contains("channels")) continue;
    EXPECT_EQ(j.at("channels").at(0).at("name"), "Temp, \"box\"");
    // The high byte as the screen shows it: B0h is the light shade of code page 437.
    EXPECT_EQ(j.at("channels").at(1).at("name"), "Volt\\s \u2591");
    json_seen = true;
  }
  EXPECT_TRUE(json_seen);
}

// ---- Frame times ----

// A timestamp frame exactly as the format says: FEND, 09h, 8 bytes of big-endian milliseconds
// (escaped like any data), FEND.
Bytes timestamp_frame(uint64_t ms) {
  Bytes out = {0xC0, 0x09};
  // i runs from 7 down to 0, so the highest byte goes out first. 1000000000123 becomes 00 00 00 E8
  // D4 A5 10 7B.
  for (int i = 7; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(ms >> (8 * i));
    // An unescaped C0h would end the frame in the middle of the time, and an unescaped DBh would
    // be taken as the start of an escape. Each becomes two bytes, DB DC and DB DD.
    if (b == 0xC0) {
      out.insert(out.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      out.insert(out.end(), {0xDB, 0xDD});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

TEST(FrameTime, RecordedTimesGoToEveryFormat) {
  sim::Frame ui;
  ui.dst = {"TLM", 0};
  ui.src = {"DOVE", 1};
  ui.info = {'T', '0', '1', 0, 0x23, 0x40};
  std::vector<uint8_t> stream;
  // 2001-09-09T01:46:40.123Z, and a time with C0h and DBh among its bytes.
  const uint64_t t1 = 1000000000123ull;
  // The bytes are 00 00 01 C0 DB 00 00 00, so on the line the time is 00 00 01 DB DC DB DD 00 00
  // 00. It is a moment in 2031, well inside the range that is written as a date.
  const uint64_t t2 = 0x0000'01C0'DB00'0000ull;
  for (uint64_t t : {t1, t2}) {
    // The time goes directly before its frame and holds for that frame only. The third frame, sent
    // without one, must fall back to the clock and not repeat t2.
    const Bytes ts = timestamp_frame(t);
    stream.insert(stream.end(), ts.begin(), ts.end());
    sim::kiss_encode(sim::build_frame(ui), stream);
  }
  sim::kiss_encode(sim::build_frame(ui), stream);  // no time: the clock's
  const std::string bytes(stream.begin(), stream.end());

  // The 24 characters of the ISO time and the terminating zero.
  char iso2[25];
  ASSERT_TRUE(format_iso_time(static_cast<int64_t>(t2), iso2));
  std::istringstream lines(decode_bytes(bytes, OutputFormat::json, source_path("examples")));
  std::vector<std::string> times;
  for (std::string line; std::getline(lines, line);) times.push_back(json::parse(line).at("time"));
  EXPECT_EQ(times, (std::vector<std::string>{"2001-09-09T01:46:40.123Z", iso2, "1989-02-14T06:07:08.250Z"}));

  const auto rows = parse_csv(decode_bytes(bytes, OutputFormat::csv, source_path("examples")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0], "2001-09-09T01:46:40.123Z");

  const std::string text = decode_bytes(bytes, OutputFormat::text, source_path("examples"));
  // The 24 characters of the time, the line feed that comes with them and the terminating zero. As
  // line2 brings its own line feed, the expected text below continues directly with "T01".
  char line2[26];
  // The text form shows whole seconds, so the division drops the milliseconds.
  format_utc_line(static_cast<std::time_t>(t2 / 1000), line2);
  EXPECT_EQ(text, std::string("DOVE-1>TLM-0 Sun Sep 09 01:46:40 2001\nT01\n") + "DOVE-1>TLM-0 " + line2 +
                      "T01\nDOVE-1>TLM-0 Tue Feb 14 06:07:08 1989\nT01\n");
}

// ---- Inputs: files, standard input, failures, a closed output ----

struct RunResult {
  int status = -1;
  std::string out, err;
};

// How a run sees its surroundings beyond the inputs.
struct RunSetting {
  int in_fd = -1;
  int out_fd = -1;                // -1: a temporary file, read back
  bool err_is_terminal = false;
  bool quiet = false;
  Clock* clock = nullptr;         // nullptr: the fixed clock
  std::string archive;            // --archive
};

// Runs decode_inputs as the program would, with the example calibration, and gathers both outputs.
// Descriptors given in the setting stay the caller's to close. With an out_fd of its own a test
// gets an empty `out`, as nothing reaches the temporary file.
RunResult run_inputs(const std::vector<std::string>& inputs, OutputFormat format, RunSetting setting = {}) {
  DecodeOptions o;
  o.format = format;
  o.cal_dir = source_path("examples");
  o.inputs = inputs;
  o.quiet = setting.quiet;
  o.archive = setting.archive;
  FixedClock fixed;
  fixed.set_ms(kClockMs);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Must outlive decode_inputs, as must the clock it is given: `fixed` is declared before it in
  // this function, and a clock from the setting belongs to the test.
  DecodeEnv env{setting.clock != nullptr ? *setting.clock : fixed};
  env.out_fd = setting.out_fd >= 0 ? setting.out_fd : ::fileno(out);
  env.err = err;
  env.in_fd = setting.in_fd;
  env.err_is_terminal = setting.err_is_terminal;
  RunResult r;
  r.status = decode_inputs(o, env);
  std::fflush(err);
  auto slurp = [](std::FILE* f) {
    std::string s;
    // The decoder wrote through the same open file and left its position at the end, so reading
    // has to start over from the beginning.
    std::rewind(f);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
  };
  r.out = slurp(out);
  r.err = slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(Inputs, SeveralFilesAndAMissingOneAmongThem) {
  const std::string pass = source_path("examples/pass.kiss");
  const std::string one = decode_bytes(read_file(pass), OutputFormat::text, source_path("examples"));
  TempDir dir;
  const RunResult r = run_inputs({pass, dir.path() + "/nothing.kiss", dir.path(), pass}, OutputFormat::text);
  EXPECT_EQ(r.status, 1);
  // The second copy shows that the run goes on after inputs that cannot be opened. They cost the
  // exit status and one message each, but no output of the other files.
  EXPECT_EQ(r.out, one + one);
  EXPECT_NE(r.err.find("cannot open " + dir.path() + "/nothing.kiss: No such file or directory"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cannot open " + dir.path() + ": "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;

  // All good: status 0, nothing on standard error.
  const RunResult ok = run_inputs({pass}, OutputFormat::csv);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, decode_bytes(read_file(pass), OutputFormat::csv, source_path("examples")));
}

TEST(Inputs, StandardInputIsReadThroughAPipe) {
  const std::string capture = read_file(source_path("examples/pass.kiss"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer runs beside the decoder: the capture is bigger than a pipe holds.
  std::thread writer([&] {
    std::size_t off = 0;
    // `off` goes back to 0 after each copy, so the capture is sent four times over.
    for (int k = 0; k < 4; ++k, off = 0) {
      while (off < capture.size()) {
        // write may take less than it was offered, so the rest is sent from the new offset in the
        // next turn.
        const ssize_t w = ::write(fds[1], capture.data() + off, capture.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    }
    ::close(fds[1]);
  });
  RunSetting setting;
  setting.in_fd = fds[0];
  const RunResult r = run_inputs({"-"}, OutputFormat::json, setting);
  // Joined only after the run: waiting for the writer first would hang, as it blocks on a full
  // pipe until the decoder reads.
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(r.status, 0);
  const std::string one = decode_bytes(capture, OutputFormat::json, source_path("examples"));
  EXPECT_EQ(r.out, one + one + one + one);
}

TEST(Inputs, AClosedOutputEndsQuietlyWithSuccess) {
  // Without this the first write to the closed pipe would kill the test process with a signal.
  // Ignored, it comes back from write as the error EPIPE. The setting stays in force for the rest
  // of the process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string pass = source_path("examples/pass.kiss");
  RunSetting setting;
  setting.out_fd = fds[1];
  // The read end is already closed, so the very first write fails. A reader that has gone away
  // counts as a normal end: status 0 and no message.
  const RunResult r = run_inputs({pass, pass, pass}, OutputFormat::json, setting);
  ::close(fds[1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Extreme timestamps: up to 2^63 - 1 ms a time is kept as given (past the year 9999 written as its
// milliseconds), from 2^63 ms on it is no time and the frame gets the clock's; each kind is one
// warning with its count, not a silent change.
TEST(FrameTime, ExtremeTimestampsAreKeptOrToldNeverChangedSilently) {
  sim::Frame ui;
  ui.dst = {"TLM", 0};
  ui.src = {"DOVE", 1};
  ui.info = {'T', '0', '1', 0, 0x23, 0x40};
  // The first two cases are past the year 9999, the next two are from 2^63 on, and the last is the
  // final millisecond of 9999, still written as a date. That gives the two counts of 2 in the
  // warnings, with the last case in neither.
  const struct {
    uint64_t stamp;
    // Kept with its JSON quotes, because a date is written as a string and milliseconds as a bare
    // number.
    const char* json_time;  // as JSON writes it
    // The milliseconds are padded with blanks to 24 characters, the width of a written date, so
    // the time line has the same length in every case.
    const char* text_time;  // the text's time line
  } cases[] = {
      {253402300800000ull, "253402300800000", "253402300800000 ms      "},  // 10000-01-01
      {9223372036854775807ull, "9223372036854775807", "9223372036854775807 ms  "},
      {9223372036854775808ull, "\"1989-02-14T06:07:08.250Z\"", "Tue Feb 14 06:07:08 1989"},  // 2^63: none
      {18446744073709551615ull, "\"1989-02-14T06:07:08.250Z\"", "Tue Feb 14 06:07:08 1989"},
      {253402300799999ull, "\"9999-12-31T23:59:59.999Z\"", "Fri Dec 31 23:59:59 9999"},
  };
  std::vector<uint8_t> stream;
  for (const auto& c : cases) {
    const Bytes ts = timestamp_frame(c.stamp);
    stream.insert(stream.end(), ts.begin(), ts.end());
    sim::kiss_encode(sim::build_frame(ui), stream);
  }
  support::TempDir dir;
  ASSERT_TRUE(dir.write("t.kiss", std::string(stream.begin(), stream.end())));
  const std::string warnings =
      "satcon-decode: warning: 2 timestamps of 2^63 ms or more, which is no real time: their frames have the time "
      "they were decoded\n"
      "satcon-decode: warning: 2 frames have a time past the year 9999: written as milliseconds since 1970, not "
      "forwarded to SiDS\n";

  const RunResult json_run = run_inputs({dir.file("t.kiss")}, OutputFormat::json);
  EXPECT_EQ(json_run.err, warnings);
  std::istringstream lines(json_run.out);
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, std::size(cases));
    // The time is the first key and has no comma in it, so the text up to the first comma is the
    // whole time entry.
    EXPECT_EQ(line.substr(0, line.find(',')), std::string("{\"time\":") + cases[i].json_time) << i;
  }
  EXPECT_EQ(i, std::size(cases));

  const RunResult text_run = run_inputs({dir.file("t.kiss")}, OutputFormat::text);
  EXPECT_EQ(text_run.err, warnings);
  std::string want;
  for (const auto& c : cases) want += std::string("DOVE-1>TLM-0 ") + c.text_time + "\nT01\n";
  EXPECT_EQ(text_run.out, want);
}

// A clock whose steady reading moves 10 ms each time it is read.
class SteppingClock final : public Clock {
 public:
  // The time of day stands still, so frames get the same time as in the run with the fixed clock
  // and the two outputs can be compared. Only the steady reading, which paces the progress line,
  // moves.
  int64_t now_ms() override { return kClockMs; }
  int64_t steady_ms() override { return steady_ += 10; }

 private:
  int64_t steady_ = 0;
};

TEST(Progress, ShownOnATerminalAtMostTenTimesASecondAndErased) {
  TempDir dir;
  const Pass pass = simulated_pass(5, 25000);
  ASSERT_TRUE(dir.write("big.kiss", pass.bytes));
  const std::string file = dir.file("big.kiss");
  const RunResult plain = run_inputs({file}, OutputFormat::csv);
  EXPECT_EQ(plain.err, "");

  SteppingClock clock;
  RunSetting terminal;
  terminal.err_is_terminal = true;
  terminal.clock = &clock;
  const RunResult shown = run_inputs({file}, OutputFormat::csv, terminal);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, plain.out);
  // The line is redrawn in place and erased at the end.
  ASSERT_GE(shown.err.size(), 4u);
  // These four bytes are a carriage return and the escape sequence that clears to the end of the
  // line.
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K");
  EXPECT_EQ(shown.err.find('\n'), std::string::npos);
  std::vector<std::string> draws;
  for (std::size_t at = 0; (at = shown.err.find("\r", at)) != std::string::npos; ++at) {
    const std::size_t end = shown.err.find("\033[K", at);
    // Takes what stands between a carriage return and the next clearing sequence. For the final
    // erase the two follow each other directly, end equals at + 1, and nothing is added.
    if (end != std::string::npos && end > at + 1) draws.push_back(shown.err.substr(at + 1, end - at - 1));
  }
  // One look per 1024 frames, each 10 ms on the clock: a redraw every tenth look at most.
  const std::size_t looks = pass.frames.size() / 1024;
  ASSERT_FALSE(draws.empty());
  // 25000 / 1024 gives 24 looks, and 24 / 10 gives 2, so from 1 to 3 redraws are accepted. The
  // slack covers a first draw that comes at once or only after the first tenth of a second.
  EXPECT_LE(draws.size(), looks / 10 + 1);
  EXPECT_GE(draws.size(), looks / 10 - 1);
  char total[32];
  std::snprintf(total, sizeof total, " of %.1f MB, ", static_cast<double>(pass.bytes.size()) / 1e6);
  EXPECT_NE(draws.back().find(total), std::string::npos) << draws.back();
  EXPECT_NE(draws.back().find(" frames, heard: PACSAT DOVE WEBER LUSAT"), std::string::npos) << draws.back();

  // --quiet, and standard input, have no progress line.
  RunSetting quiet = terminal;
  quiet.quiet = true;
  EXPECT_EQ(run_inputs({file}, OutputFormat::csv, quiet).err, "");
  // An ordinary file is handed over as standard input here. Its size could be found out, but an
  // input named "-" must have no progress line all the same.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunSetting piped = terminal;
  piped.in_fd = fd;
  EXPECT_EQ(run_inputs({"-"}, OutputFormat::csv, piped).err, "");
  ::close(fd);
}

TEST(Progress, WithAnArchiveTheProgressLineGoesBeforeTheArchivesCounts) {
  TempDir dir;
  const Pass pass = simulated_pass(6, 25000);
  ASSERT_TRUE(dir.write("big.kiss", pass.bytes));
  SteppingClock clock;
  RunSetting terminal;
  terminal.err_is_terminal = true;
  terminal.clock = &clock;
  terminal.archive = dir.file("db.sqlite");
  // The format none writes no records, so the archive is the only result and `out` must stay
  // empty.
  const RunResult r = run_inputs({dir.file("big.kiss")}, OutputFormat::none, terminal);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Drawn while decoding, then erased, then the one line of the archive's counts.
  const std::size_t at = r.err.rfind("\r\033[Ksatcon-decode: archive: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.substr(0, at).find(" frames, heard: PACSAT DOVE WEBER LUSAT\033[K"), std::string::npos);
  // Skips the four bytes of the erase, so that the summary starts with the program's name.
  const std::string summary = r.err.substr(at + 4);
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 1) << summary;
  EXPECT_NE(summary.find(" values written, 0 duplicate frames skipped, 0 values lost\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("archive: 0 frames"), std::string::npos) << summary;
}

TEST(Options, Table) {
  struct Case {
    // The arguments without the program's name, which the loop puts in front, as parsing expects
    // it in argv[0].
    std::vector<const char*> args;
    DecodeOptions::Action action;
    const char* error_part;  // for usage errors
  };
  const Case cases[] = {
      {{}, DecodeOptions::Action::run, nullptr},
      {{"--format", "json", "a.kiss", "-"}, DecodeOptions::Action::run, nullptr},
      {{"--format=hex", "--cal-dir=/x", "--quiet"}, DecodeOptions::Action::run, nullptr},
      {{"--kiss-tcp", "localhost:8001"}, DecodeOptions::Action::run, nullptr},
      {{"--device", "/dev/ttyUSB0", "--settings", "com1:9600,n,8,1"}, DecodeOptions::Action::run, nullptr},
      {{"--help"}, DecodeOptions::Action::help, nullptr},
      {{"--version"}, DecodeOptions::Action::version, nullptr},
      {{"--format", "xml"}, DecodeOptions::Action::usage_error, "--format must be"},
      {{"--format"}, DecodeOptions::Action::usage_error, "--format needs a value"},
      {{"--bogus"}, DecodeOptions::Action::usage_error, "unknown option --bogus"},
      {{"--kiss-tcp", ""}, DecodeOptions::Action::usage_error, "--kiss-tcp needs a value that is not empty"},
      {{"--device="}, DecodeOptions::Action::usage_error, "--device needs a value that is not empty"},
      {{"--device", "/dev/x", "--kiss-tcp", "h"}, DecodeOptions::Action::usage_error, "exclude each other"},
      {{"--kiss-tcp", "h", "a.kiss"}, DecodeOptions::Action::usage_error, "together with a live line"},
      {{"--settings", "COM1:4800,N,8,1"}, DecodeOptions::Action::usage_error, "--settings belongs to --device"},
      {{"--kiss-tcp", "localhost:99999"}, DecodeOptions::Action::usage_error, "out of range"},
      {{"--device", "/dev/x", "--settings", "COM1:4800,X,8,1"}, DecodeOptions::Action::usage_error,
       "Parity not N, E, or O"},
      {{"--format=none", "--archive", "a.sqlite", "a.kiss"}, DecodeOptions::Action::run, nullptr},
      {{"--sids", "http://127.0.0.1/t", "--callsign", "PE1ABC", "--lat", "1", "--lon", "2", "--kiss-tcp", "h"},
       DecodeOptions::Action::run, nullptr},
      {{"--archive=a.sqlite", "--chart", "bat", "--satellite", "dove", "--window", "week"},
       DecodeOptions::Action::chart, nullptr},
      {{"--sids", "http://127.0.0.1/t"}, DecodeOptions::Action::usage_error, "--sids needs --callsign"},
      {{"--lon", "2"}, DecodeOptions::Action::usage_error, "--lon is only used with --tle FILE or --sids URL"},
      {{"--sids", "http://127.0.0.1/t", "--callsign", "PE1ABC", "--lat", "1", "--lon", "181"},
       DecodeOptions::Action::usage_error, "is not a longitude"},
      {{"--chart", "2", "--satellite", "DOVE"}, DecodeOptions::Action::usage_error, "--chart needs --archive"},
      {{"--archive", "a", "--chart", "2", "--satellite", "DOVE", "--kiss-tcp", "h"},
       DecodeOptions::Action::usage_error, "no capture or live line"},
      {{"--archive", "a", "--chart", "2", "--satellite", "DOVE", "--sids", "http://127.0.0.1/t", "--callsign", "PE1ABC",
        "--lat", "1", "--lon", "2"},
       DecodeOptions::Action::usage_error, "--sids does not go with it"},
      {{"--window", "day"}, DecodeOptions::Action::usage_error, "--window belongs to --chart"},
      {{"--kiss-tcp", "h", "--http", ":0"}, DecodeOptions::Action::run, nullptr},
      {{"--device", "/dev/x", "--http=[::1]:8080"}, DecodeOptions::Action::run, nullptr},
      {{"--http", ":8080", "a.kiss"}, DecodeOptions::Action::usage_error, "--http serves a live line"},
      {{"--kiss-tcp", "h", "--http", "8080"}, DecodeOptions::Action::usage_error, "--http needs ADDR:PORT"},
      {{"--kiss-tcp", "h", "--http", ":99999"}, DecodeOptions::Action::usage_error, "from 0 to 65535"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"satcon-decode"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const DecodeOptions o = parse_decode_arguments(static_cast<int>(argv.size()), argv.data());
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(o.action, c.action) << o.error;
    // Cases without an error part have only their action checked.
    if (c.error_part) {
      EXPECT_NE(o.error.find(c.error_part), std::string::npos) << o.error;
    }
  }
  // "--" ends the options, so the "--quiet" after it is the name of an input, and the quiet flag
  // must stay off.
  const char* argv[] = {"satcon-decode", "--format", "csv", "x.kiss", "--", "--quiet"};
  const DecodeOptions o = parse_decode_arguments(6, argv);
  EXPECT_EQ(o.format, OutputFormat::csv);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"x.kiss", "--quiet"}));
  EXPECT_FALSE(o.quiet);
  const char* none[] = {"satcon-decode"};
  // Without any input named, standard input is read, just as for "-".
  EXPECT_EQ(parse_decode_arguments(1, none).inputs, (std::vector<std::string>{"-"}));
  // The forwarding options as checked, and the chart's as given.
  const char* fwd[] = {"satcon-decode", "--sids", "http://127.0.0.1/t", "--callsign", "pe1abc-7", "--lat", "-33.87",
                       "--lon", "151.2", "--sids=https://127.0.0.1:8443/x"};
  // Three rules in one call: "-33.87" is taken as the value of --lat although it starts with a
  // dash, --sids may be repeated and keeps its order in both spellings, and the callsign is turned
  // into capitals.
  const DecodeOptions f = parse_decode_arguments(10, fwd);
  EXPECT_EQ(f.forwarding.urls, (std::vector<std::string>{"http://127.0.0.1/t", "https://127.0.0.1:8443/x"}));
  EXPECT_EQ(f.forwarding.station.callsign, "PE1ABC-7");
  EXPECT_EQ(f.forwarding.station.latitude, -33.87);
  EXPECT_EQ(f.forwarding.station.longitude, 151.2);
  const char* chart[] = {"satcon-decode", "--archive", "a.sqlite", "--chart", "bat", "--satellite", "dove", "--window", "6h"};
  const DecodeOptions c = parse_decode_arguments(9, chart);
  EXPECT_EQ(c.action, DecodeOptions::Action::chart);
  // The chart's name stays as typed, while the satellite's name is turned into capitals.
  EXPECT_EQ(c.chart, "bat");
  EXPECT_EQ(c.satellite, "DOVE");
  EXPECT_EQ(c.window, ChartWindow::six_hours);
  // The default "-" is not added for a chart, which reads the archive and takes no capture.
  EXPECT_TRUE(c.inputs.empty());
}

// ---- The binary ----

// Runs a shell command line; gives what it printed on standard output.
std::string shell(const std::string& command) {
  // Only standard output comes back, so commands whose messages matter add 2>&1. The exit status
  // of the command is not returned either, which is why the tests print it with echo.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Keeps blanks and other special characters from the shell. The string must not contain a single
// quote itself, as that would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Binary, GoldenOutputsWithTheTimesMasked) {
  const std::string bin = quoted(SATCON_DECODE_BINARY);
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    static const char* const kNames[] = {"text", "json", "csv", "hex"};
    // The enum's number is the index, so kNames has to keep the order of OutputFormat's
    // enumerators.
    const std::string got = shell(bin + " --quiet --format " + kNames[static_cast<int>(g.format)] +
                                  " --cal-dir " + quoted(source_path("examples")) + " " +
                                  quoted(source_path("examples/pass.kiss")));
    const std::string want = read_file(source_path(std::string("tests/decode/golden/") + g.file));
    ASSERT_FALSE(want.empty());
    // The binary runs with the real clock, so only the masked outputs can be equal.
    EXPECT_TRUE(mask_times(got) == mask_times(want)) << "the binary's output differs from the golden file";
    // The masking hid times only: the golden file is full of them, the rest stays.
    EXPECT_NE(mask_times(want), want);
  }
}

TEST(Binary, ExitStatusesOfAClosedPipeABadOptionAndAMissingFile) {
  const std::string bin = quoted(SATCON_DECODE_BINARY);
  const std::string pass = quoted(source_path("examples/pass.kiss"));
  const std::string cal = " --cal-dir " + quoted(source_path("examples")) + " ";
  // Far more output than a pipe holds, so the decoder is still writing when head has gone.
  const std::string head = shell("bash -c \"" + bin + " --format json" + cal + pass + " " + pass + " " + pass +
                                 " 2>&1 | head -1; echo status=\\${PIPESTATUS[0]}\"");
  // The text holds the one JSON line that head let through and then the status line. PIPESTATUS[0]
  // is the decoder's own status, where $? would give that of head.
  const std::size_t at = head.find("status=");
  ASSERT_NE(at, std::string::npos) << head;
  EXPECT_EQ(head.substr(at), "status=0\n");
  // Stops one character before "status=" to leave out the line feed between the two lines.
  EXPECT_TRUE(json::accept(head.substr(0, at - 1))) << head.substr(0, 200);

  const std::string bad = shell(bin + " --format=xml 2>&1; echo status=$?");
  EXPECT_EQ(bad.substr(0, bad.find('\n')), "satcon-decode: --format must be text, json, csv, hex or none, not xml");
  EXPECT_NE(bad.find("\nUsage: satcon-decode"), std::string::npos) << bad;
  EXPECT_NE(bad.find("status=2\n"), std::string::npos) << bad;

  // The order of the redirections matters: standard error goes to the pipe first, and only then is
  // standard output thrown away. The other way round both would be lost. The good file after the
  // missing one does not bring the status back to 0.
  const std::string missing = shell(bin + " --quiet" + cal + "/nonexistent/a.kiss " + pass + " 2>&1 >/dev/null; echo status=$?");
  EXPECT_EQ(missing, "satcon-decode: cannot open /nonexistent/a.kiss: No such file or directory\nstatus=1\n");

  // Standard input as "-" and as no file at all.
  const std::string one = shell(bin + cal + "< " + pass + " | wc -c");
  const std::string dash = shell("cat " + pass + " | " + bin + cal + "- | wc -c");
  EXPECT_EQ(one, dash);
  // No format is given, so this is the text output. Its times differ from the golden file's but
  // have the same width, so the sizes must match to the byte.
  EXPECT_EQ(std::stol(one), static_cast<long>(read_file(source_path("tests/decode/golden/pass.txt")).size()));
}

}  // namespace
}  // namespace satcon
