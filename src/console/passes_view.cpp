// P: the coming passes and, during a pass, where to point.
#include "console/passes_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "console/command_loop.h"
#include "console/screens.h"
#include "files/regular_file.h"

namespace satcon {

namespace {

constexpr std::size_t kMaxTleBytes = 16u << 20;
constexpr int64_t kTickMs = 1000;
// The list is worked out again at least this often, so a pass that comes into the 48 hours
// joins it.
constexpr int64_t kRelistMs = 60 * 1000;
constexpr int kPassRow = 4;     // two rows a satellite from here
constexpr int kViewRow = 13;    // the live look angles
constexpr int kNoteRow = 19;
constexpr int kNoteRows = 5;

// "12-21 08:54:05" or the time alone ("08:54:05").
void utc_text(int64_t seconds, bool with_date, char (&out)[32]) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(out, sizeof out, with_date ? "%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
}

void write_at(TextScreen& screen, int row, const char* text) {
  screen.gotoxy(row, 1);
  screen.write(std::string_view(text).substr(0, 80));
}

// What the view lists: each satellite's next passes and the SGP4 code that ended the search.
struct ListedPasses {
  std::vector<orbit::Pass> passes[kSatelliteCount];
  int errors[kSatelliteCount] = {};
};

void list_passes(const Console& c, int64_t now_ms, ListedPasses& listed) {
  const ConsolePasses& p = *c.passes;
  for (int i = 0; i < kSatelliteCount; ++i)
    listed.passes[i] = orbit::next_passes(p.orbits, i, p.options.station, static_cast<double>(now_ms) / 1000.0,
                                          kPassesPerSatellite, kPassesViewHours, p.options.min_elevation,
                                          &listed.errors[i]);
}

// When the list must be worked out again: a listed pass has ended, or the minute is up.
int64_t relist_time(const ListedPasses& listed, int64_t now_ms) {
  int64_t at = now_ms + kRelistMs;
  for (const auto& passes : listed.passes)
    for (const orbit::Pass& pass : passes) at = std::min(at, (pass.los + 1) * 1000);
  return at;
}

}  // namespace

bool load_console_passes(const orbit::PredictionOptions& options, double now, ConsolePasses& out,
                         std::string& error) {
  std::string text, why;
  if (!read_regular_file(options.tle.c_str(), kMaxTleBytes, text, why)) {
    error = "cannot read the element sets " + options.tle + ": " + why;
    return false;
  }
  out.options = options;
  const orbit::TleText sets = orbit::read_tles(text);
  out.notes.clear();
  for (const orbit::TleError& e : sets.errors) out.notes.push_back(e.message() + "; the set is not used");
  out.orbits = orbit::choose_orbits(sets, now);
  for (const std::string& w : out.orbits.warnings) out.notes.push_back(w);
  if (std::none_of(out.orbits.orbits.begin(), out.orbits.orbits.end(), [](const auto& o) { return o.has_value(); })) {
    error = options.tle + " holds no usable element set of PACSAT, DOVE, WEBER or LUSAT (NORAD 20439-20442, or their names)";
    return false;
  }
  return true;
}

std::vector<TimeRange> chart_passes(const ConsolePasses* passes, int satellite, int64_t newest_ms) {
  std::vector<TimeRange> out;
  if (!passes || satellite < 0 || satellite >= kSatelliteCount || !passes->orbits.orbits[satellite])
    return out;
  const double newest = static_cast<double>(newest_ms) / 1000.0;
  for (const orbit::Pass& p : orbit::find_passes(*passes->orbits.orbits[satellite], passes->options.station,
                                                 newest - 86400.0, newest + 3600.0, passes->options.min_elevation))
    out.push_back({p.aos * 1000, p.los * 1000});
  return out;
}

namespace {

// Draws the view for the time `now_ms` on the whole screen, from what is listed.
void draw_passes(Console& c, const ListedPasses& shown, int64_t now_ms) {
  const auto& listed = shown.passes;
  TextScreen& screen = c.screen;
  const ConsolePasses& p = *c.passes;
  const orbit::Station& st = p.options.station;
  const int64_t now = now_ms / 1000;
  screen.window(1, 1, 25, 80);
  screen.clear();

  // Room for any number printf gives; a row is cut at the screen's 80 columns.
  char line[512], t1[32], t2[32], t3[32];
  utc_text(now, true, t1);
  std::snprintf(line, sizeof line, "PASSES over %.3f%c %.3f%c %.0f m, above %.0f deg", std::fabs(st.latitude),
                st.latitude < 0 ? 'S' : 'N', std::fabs(st.longitude), st.longitude < 0 ? 'W' : 'E', st.altitude,
                p.options.min_elevation);
  write_at(screen, 1, line);
  screen.gotoxy(1, 62);
  screen.write(t1);
  screen.write(" UTC");
  write_at(screen, 3, "SAT      AOS (UTC)        AZ   MAX (UTC)   EL   AZ   LOS (UTC)  AZ  LENGTH");

  int next_sat = -1;
  int64_t next_aos = 0;
  for (int i = 0; i < kSatelliteCount; ++i) {
    const int row = kPassRow + 2 * i;
    const char* name = satellite_name(i);
    if (!p.orbits.orbits[i]) {
      std::snprintf(line, sizeof line, "%-7s  no element set", name);
      write_at(screen, row, line);
      continue;
    }
    if (listed[i].empty()) {
      // An orbit that fails on the way (a decay) says why it has no passes.
      if (shown.errors[i] != orbit::kSgp4Ok)
        std::snprintf(line, sizeof line, "%-7s  no pass: %s", name, orbit::sgp4_error_text(shown.errors[i]));
      else
        std::snprintf(line, sizeof line, "%-7s  no pass within %.0f hours", name, kPassesViewHours);
      write_at(screen, row, line);
      continue;
    }
    for (std::size_t k = 0; k < listed[i].size() && k < kPassesPerSatellite; ++k) {
      const orbit::Pass& pass = listed[i][k];
      utc_text(pass.aos, true, t1);
      utc_text(pass.max_time, false, t2);
      utc_text(pass.los, false, t3);
      const int64_t len = pass.los - pass.aos;
      std::snprintf(line, sizeof line, "%-7s  %s  %3.0f   %s  %4.1f  %3.0f   %s  %3.0f  %3d:%02d%s", k == 0 ? name : "",
                    t1, pass.aos_azimuth, t2, pass.max_elevation, pass.max_azimuth, t3, pass.los_azimuth,
                    static_cast<int>(len / 60), static_cast<int>(len % 60), pass.aos <= now && now <= pass.los ? " NOW" : "");
      write_at(screen, row + static_cast<int>(k), line);
      if (pass.aos > now && (next_sat < 0 || pass.aos < next_aos)) {
        next_sat = i;
        next_aos = pass.aos;
      }
    }
  }

  write_at(screen, kViewRow, "IN VIEW     AZ     EL   RANGE km  RATE km/s  DOPPLER");
  int row = kViewRow + 1;
  for (int i = 0; i < kSatelliteCount; ++i) {
    const bool up = std::any_of(listed[i].begin(), listed[i].end(),
                                [now](const orbit::Pass& pass) { return pass.aos <= now && now <= pass.los; });
    orbit::Look look;
    if (!up || !orbit::look_at(*p.orbits.orbits[i], p.options.station, static_cast<double>(now_ms) / 1000.0, look))
      continue;
    const double mhz = p.options.downlink_mhz[i];
    std::snprintf(line, sizeof line, "%-7s  %5.1f  %5.1f  %9.1f  %+9.3f  %+7.3f kHz at %.3f MHz",
                  satellite_name(i), look.azimuth, look.elevation, look.range, look.range_rate,
                  orbit::doppler_shift(mhz * 1e6, look.range_rate) / 1000.0, mhz);
    write_at(screen, row++, line);
  }
  if (row == kViewRow + 1) {
    if (next_sat >= 0) {
      const int64_t wait = next_aos - now;
      std::snprintf(line, sizeof line, "none; next %s, AOS in %d:%02d:%02d", satellite_name(next_sat),
                    static_cast<int>(wait / 3600), static_cast<int>(wait / 60 % 60), static_cast<int>(wait % 60));
    } else {
      std::snprintf(line, sizeof line, "none");
    }
    write_at(screen, row, line);
  }

  for (std::size_t k = 0; k < p.notes.size() && k < kNoteRows; ++k) {
    std::string note = p.notes[k];
    if (k + 1 == kNoteRows && p.notes.size() > kNoteRows)
      note = "... and " + std::to_string(p.notes.size() - k) + " more notes about the element sets";
    if (note.size() > 80) note.resize(80);
    write_at(screen, kNoteRow + static_cast<int>(k), note.c_str());
  }
  write_at(screen, 25, "Any key returns");
}

// P: drawn again each second while frames are taken as the chart takes them; any key returns.
class PassesView final : public ScreenState {
 public:
  explicit PassesView(Screens& screens) : screens_(screens) {}

  void enter(Console& c) override {
    if (!c.passes) {
      c.screen.window(1, 1, 25, 80);
      c.screen.clear();
      c.screen.write("No element sets: start satcon with --tle FILE --lat DEGREES --lon DEGREES.\nStrike a key");
      following_ = false;
      return;
    }
    int64_t now_ms = c.clock.now_ms();
    list_passes(c, now_ms, listed_);
    relist_at_ = relist_time(listed_, now_ms);
    draw_passes(c, listed_, now_ms);
    tick_ = c.clock.steady_ms() + kTickMs;
    following_ = true;
  }

  Wants wants() const override { return following_ ? Wants::pass_or_key : Wants::key; }
  bool whole_keys() const override { return true; }

  void pass(Console& c) override {
    // The line goes on: every frame is captured, archived and forwarded, as under the chart.
    take_unshown_frame(c, screens_.frames(), tick_);
    const int64_t steady = c.clock.steady_ms();
    if (steady < tick_) return;
    tick_ = steady - tick_ >= kTickMs ? steady + kTickMs : tick_ + kTickMs;
    const int64_t now_ms = c.clock.now_ms();
    if (now_ms >= relist_at_) {
      list_passes(c, now_ms, listed_);
      relist_at_ = relist_time(listed_, now_ms);
    }
    draw_passes(c, listed_, now_ms);
  }

  void key(Console&, int) override {
    screens_.back_to_monitor();
  }

 private:
  Screens& screens_;
  bool following_ = false;
  ListedPasses listed_;
  int64_t relist_at_ = 0;
  int64_t tick_ = 0;
};

}  // namespace

std::unique_ptr<ScreenState> make_passes_view(Screens& screens) { return std::make_unique<PassesView>(screens); }

}  // namespace satcon
