/*
 * Reads the CPU time and peak memory of a running process from /proc, and gives the benchmarks
 * their percentile, timed wait and test frame. CPU time is summed over the threads' scheduler
 * statistics, with the process's clock ticks as the fallback. Callers take it before and after a
 * window and use the difference.
 */
#include "console_bench.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace satcon::bench {

namespace {

// utime + stime of /proc/<pid>/stat, in clock ticks; the command field may hold blanks and
// parentheses, so fields are counted from its closing parenthesis.
std::optional<double> tick_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is the one that closes the command, even for a command such as "a) b".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first field read is number 3, the process
  // state.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return std::nullopt;
  unsigned long long ns = 0;
  bool any = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    // A thread that ended since the directory was read has no file to open and adds nothing.
    if (in >> run) {
      ns += run;
      any = true;
    }
  }
  ::closedir(dir);
  // A sum of zero is taken as missing statistics, not as an idle process.
  if (!any || ns == 0) return tick_seconds(pid);
  return static_cast<double>(ns) / 1e9;
}

std::optional<long> peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // stol skips the blanks after the colon and stops before the unit.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // Five samples at p = 50 give ceil(2.5) = rank 3, the middle one.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  // At p = 0 the rank is 0, and subtracting 1 would wrap round; the clamp makes it the smallest
  // sample.
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void watch_for(e2e::Process& console, double seconds) {
  // The condition never holds, so the wait lasts until its timeout.
  console.wait_until([] { return false; }, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
}

std::string kiss_ui(const std::string& info) { return e2e::kiss(e2e::ui_frame("N0CALL", 0, "CQ", 0, info)); }

}  // namespace satcon::bench
