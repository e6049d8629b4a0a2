// Prints what the orbit module computes, for oracle.py to compare with python3-sgp4:
//   orbit_probe states FILE       stdin "SET MINUTES" -> "ERR X Y Z VX VY VZ" (TEME)
//   orbit_probe looks FILE LAT LON ALT  stdin "SET UNIX" -> "ERR AZ EL RANGE RATE"
//   orbit_probe passes FILE LAT LON ALT FROM HOURS MINEL -> "SET AOS LOS MAX AOSAZ LOSAZ MAXEL"
// SET is the index of the set in FILE.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "orbit/orbit.h"

using namespace satcon::orbit;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  const TleText tles = read_tles(text.str());
  for (const TleError& e : tles.errors) std::fprintf(stderr, "%s\n", e.message().c_str());
  if (!tles.errors.empty()) return 1;
  std::vector<Orbit> orbits(tles.sets.begin(), tles.sets.end());
  Station station;
  if (mode != "states") {
    if (argc < 6) return 2;
    station = {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])};
  }
  if (mode == "passes") {
    if (argc < 9) return 2;
    const double from = std::atof(argv[6]), hours = std::atof(argv[7]), min_el = std::atof(argv[8]);
    for (std::size_t i = 0; i < orbits.size(); ++i)
      for (const Pass& p : find_passes(orbits[i], station, from, from + hours * 3600, min_el))
        std::printf("%zu %lld %lld %lld %.6f %.6f %.6f\n", i, static_cast<long long>(p.aos),
                    static_cast<long long>(p.los), static_cast<long long>(p.max_time),
                    p.aos_azimuth, p.los_azimuth, p.max_elevation);
    return 0;
  }
  std::size_t index;
  double t;
  while (std::cin >> index >> t) {
    if (index >= orbits.size()) return 2;
    if (mode == "states") {
      State s;
      const int e = orbits[index].propagate(t, s);
      std::printf("%d %.17g %.17g %.17g %.17g %.17g %.17g\n", e, s.position.x, s.position.y,
                  s.position.z, s.velocity.x, s.velocity.y, s.velocity.z);
    } else {
      Look l;
      int e = 0;
      look_at(orbits[index], station, t, l, &e);
      std::printf("%d %.17g %.17g %.17g %.17g\n", e, l.azimuth, l.elevation, l.range, l.range_rate);
    }
  }
  return 0;
}
