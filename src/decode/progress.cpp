// satcon-decode's progress line.
#include "decode/progress.h"

#include <algorithm>

#include "satellites/satellites.h"

namespace satcon {

namespace {

// Redrawn at most this often.
constexpr int64_t kProgressIntervalMs = 100;

}  // namespace

void Progress::update(uint64_t done, const DecodeStats& stats, bool force) {
  if (!on_) return;
  const int64_t now = clock_.steady_ms();
  // Until the first draw and after erase(), shown_ is false and the next call draws at once;
  // otherwise, with last_ at 1000, 1099 returns and 1100 draws.
  if (!force && shown_ && now - last_ < kProgressIntervalMs) return;
  last_ = now;
  const double secs = static_cast<double>(now - start_) / 1000.0;
  const double mb = static_cast<double>(done) / 1e6;
  char sats[40] = "";
  std::size_t n = 0;
  for (int i = 0; i < kNoSatellite; ++i) {
    if ((stats.satellites_heard & (1u << i)) == 0) continue;
    const int w = std::snprintf(sats + n, sizeof sats - n, " %s", satellite_name(i));
    // snprintf returns the untruncated length, so n is capped at 39, the terminator's index,
    // keeping sizeof sats - n at least 1.
    if (w > 0) n = std::min(sizeof sats - 1, n + static_cast<std::size_t>(w));
  }
  // The \033[K clears what a longer earlier line left behind.
  std::fprintf(err_, "\r%.1f of %.1f MB, %.1f MB/s, %llu frames, heard:%s\033[K", mb,
               static_cast<double>(total_) / 1e6, secs > 0 ? mb / secs : 0.0,
               static_cast<unsigned long long>(stats.frames), n > 0 ? sats : " none");
  std::fflush(err_);
  shown_ = true;
}

void Progress::erase() {
  // With on_ false, shown_ is never set, so nothing is written here.
  if (!shown_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  shown_ = false;
}

}  // namespace satcon
