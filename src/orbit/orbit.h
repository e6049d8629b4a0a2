// Orbit prediction from two-line element sets: reading the sets, SGP4 with its deep-space branch
// (the published "Revisiting Spacetrack Report #3" model: WGS-72 constants, improved operation
// mode), TEME to Earth-fixed by GMST, a station's look angles and Doppler shift, and passes.
// No I/O: the caller reads files and clocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "satellites/satellites.h"

namespace satcon::orbit {

// One element set as read. Angles in degrees, mean motion in revolutions a day.
struct ElementSet {
  std::string name;          // the name line of the three-line form, trimmed; "" without one
  int catalog_number = 0;    // NORAD number
  int epoch_year = 0;        // four digits: 57-99 are 19xx, 00-56 20xx
  double epoch_days = 0;     // day of the year and its fraction; 1.0 is 1 January 00:00 UTC
  double ndot = 0;           // first derivative of mean motion / 2, rev/day^2
  double nddot = 0;          // second derivative / 6, rev/day^3
  double bstar = 0;          // drag term, 1/earth radii
  double inclination = 0;
  double raan = 0;           // right ascension of the ascending node
  double eccentricity = 0;
  double arg_perigee = 0;
  double mean_anomaly = 0;
  double mean_motion = 0;
  long revolution = 0;       // revolution number at epoch

  // The epoch as seconds since 1970-01-01 00:00 UTC.
  double epoch_unix() const;
  // What messages call the set: its name, else "catalog number N".
  std::string label() const;
};

// Why a set was refused: the set, the line of the set (1 or 2; 0 for the set as a whole), the
// column (1-based; 0 for the whole line) and the reason.
struct TleError {
  std::string set;     // the set's name, else "catalog number N", else "" (no name, no number)
  int text_line = 0;   // where the set starts in the text read, 1-based; 0 when not known
  int line = 0;
  int column = 0;
  std::string reason;

  // "element set DOVE (text line 4), line 2, column 69: the checksum is 4, the line's digits
  // give 7"
  std::string message() const;
};

// The sets of a text and the ones refused; one refused set does not stop the others.
struct TleText {
  std::vector<ElementSet> sets;
  std::vector<TleError> errors;
};

// Reads any number of sets in the three-line (name, 1, 2) or two-line (1, 2) form; blank lines,
// trailing blanks and CR line ends are allowed. Sets whose orbit SGP4 refuses at epoch (a
// decayed orbit, an eccentricity out of range) are refused too.
TleText read_tles(std::string_view text);

// One set from its lines. check_checksums false reads the paper's verification sets, some of
// which carry wrong checksums on purpose. False with `error` filled when the set is refused.
bool parse_element_set(std::string_view name, std::string_view line1, std::string_view line2,
                       ElementSet& out, TleError& error, bool check_checksums = true);

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// Position (km) and velocity (km/s), in TEME or Earth-fixed as the function says.
struct State {
  Vec3 position;
  Vec3 velocity;
};

// SGP4's error codes; 0 is none.
enum Sgp4Error : int {
  kSgp4Ok = 0,
  kSgp4Eccentricity = 1,         // mean eccentricity out of [0, 1)
  kSgp4MeanMotion = 2,           // mean motion not above 0
  kSgp4PerturbedEccentricity = 3,
  kSgp4SemiLatusRectum = 4,      // semi-latus rectum below 0
  kSgp4Decayed = 6,              // the orbit is inside the Earth
};
// What a code means, for messages ("the orbit has decayed (inside the Earth)").
const char* sgp4_error_text(int code);

// An element set made ready for SGP4 (or SDP4, for periods of 225 minutes and more).
class Orbit {
 public:
  explicit Orbit(const ElementSet& set);

  // The state in TEME at `minutes` after epoch; an Sgp4Error, 0 when the state is good.
  int propagate(double minutes, State& teme) const;
  // The same at a time given as seconds since 1970 UTC.
  int state_at(double unix_seconds, State& teme) const;
  // The code SGP4 gives at epoch; a set with one is not used for predictions.
  int epoch_error() const;
  double epoch_unix() const { return epoch_unix_; }

  struct Model;  // the terms SGP4 sets up once, defined in sgp4.cpp

 private:
  double epoch_unix_ = 0;
  std::shared_ptr<const Model> model_;  // shared by copies: never changed after set-up
};

// Greenwich mean sidereal time (radians) at a Julian date in UT1 (UTC serves here).
double gmst(double julian_date);
// Seconds since 1970 UTC as a Julian date.
double julian_date(double unix_seconds);

// TEME to Earth-fixed (no polar motion) at a time given as seconds since 1970 UTC.
State teme_to_ecef(const State& teme, double unix_seconds);

// A ground station: geodetic latitude and longitude (degrees, north and east positive) on the
// WGS-84 ellipsoid, and height above it in metres.
struct Station {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

// Where to point: azimuth (degrees from north through east, 0 to 360), elevation (degrees),
// range (km) and range rate (km/s, positive going away).
struct Look {
  double azimuth = 0;
  double elevation = 0;
  double range = 0;
  double range_rate = 0;
};

// The look angles from the station to an Earth-fixed state.
Look look_from(const Station& station, const State& ecef);
// The same for an orbit at a time; false (and an Sgp4Error in *error) when SGP4 fails.
bool look_at(const Orbit& orbit, const Station& station, double unix_seconds, Look& look,
             int* error = nullptr);

// The Doppler shift (Hz) of a downlink at `frequency_hz` seen at range rate `range_rate` km/s.
double doppler_shift(double frequency_hz, double range_rate);

// One pass: times as whole seconds since 1970 UTC, azimuths and elevation in degrees.
struct Pass {
  int64_t aos = 0;
  int64_t los = 0;
  int64_t max_time = 0;
  double aos_azimuth = 0;
  double los_azimuth = 0;
  double max_azimuth = 0;
  double max_elevation = 0;
};

// The passes above `min_elevation` degrees that are in view at some time of [from, to): a
// pass already under way at `from` is given whole. Stops early, with the SGP4 code in
// *error, when the orbit fails on the way (a decay).
std::vector<Pass> find_passes(const Orbit& orbit, const Station& station, double from, double to,
                              double min_elevation = 0, int* error = nullptr);

// Which of the four a set describes, by NORAD number, else by its name ("DOVE", "DO-17");
// -1 for none, else its index in kSatellites.
int satellite_of(const ElementSet& set);

// The newest set of each satellite from a text, as orbits; a warning for each chosen set whose
// epoch is more than 30 days from `now` (used all the same).
struct SatelliteOrbits {
  std::array<std::optional<Orbit>, kSatelliteCount> orbits;
  std::vector<std::string> warnings;
};
SatelliteOrbits choose_orbits(const TleText& text, double now);

// The next `count` passes of one satellite (its index) from time `from`, within `hours`: what
// the console's passes view and the web view show. Empty without an orbit for it; *error as
// find_passes gives it.
std::vector<Pass> next_passes(const SatelliteOrbits& orbits, int satellite,
                              const Station& station, double from, int count, double hours = 48,
                              double min_elevation = 0, int* error = nullptr);

// What --tle, --lat, --lon, --alt, --min-elevation and --downlink give satcon and satcon-decode.
struct PredictionOptions {
  std::string tle;              // --tle FILE; "" when not given
  Station station;              // --lat, --lon DEGREES, --alt METRES (default 0)
  double min_elevation = 0;     // --min-elevation DEGREES
  std::array<double, kSatelliteCount> downlink_mhz{};  // the table's, or --downlink SAT=MHZ
};
// Checks the options as typed (nullptr: not given): --tle needs --lat and --lon; the others
// need --tle (--lat and --lon may also serve --sids: `position_for_others` says they do).
// False with one line in `error`, which begins with `program` ("satcon: ...").
bool check_prediction_options(const char* program, const char* tle, const char* lat,
                              const char* lon, const char* alt, const char* min_elevation,
                              const std::vector<std::string>& downlinks, bool position_for_others,
                              PredictionOptions& out, std::string& error);

// "2026-12-21T00:00:00Z" (UTC, seconds optional: "2026-12-21T00:00Z") as seconds since 1970.
bool parse_utc_time(std::string_view text, double& unix_seconds);

}  // namespace satcon::orbit
