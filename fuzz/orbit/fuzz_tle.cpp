// Any bytes as a file of element sets: every set read is propagated over a day around its
// epoch and its passes looked for, as the console and satcon-decode do with a user's file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orbit/orbit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace satcon::orbit;
  const TleText text = read_tles(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const TleError& e : text.errors)
    if (e.message().empty()) std::abort();
  const Station station{52.0, 4.3, 10};
  for (const ElementSet& set : text.sets) {
    const Orbit orbit(set);
    // read_tles gives only sets that SGP4 takes at epoch.
    if (orbit.epoch_error() != kSgp4Ok) std::abort();
    State s;
    for (double minutes : {-720.0, 0.0, 90.0, 1440.0}) (void)orbit.propagate(minutes, s);
    // A few hours only: a deep-space resonance integrates from epoch on every call.
    (void)find_passes(orbit, station, orbit.epoch_unix(), orbit.epoch_unix() + 3 * 3600.0);
  }
  (void)choose_orbits(text, 1797811200);
  return 0;
}
