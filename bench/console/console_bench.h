// What the console benchmarks measure of a running process, and how they summarise samples.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace satcon::bench {

// CPU time of every thread of the process so far, in seconds (scheduler statistics, nanosecond
// resolution; clock ticks where those are missing); nullopt once it is gone.
std::optional<double> cpu_seconds(pid_t pid);
// Peak resident memory of the process (VmHWM), in KiB.
std::optional<long> peak_rss_kib(pid_t pid);
// The p-th percentile (0-100) of the samples, nearest rank; 0 for none.
double percentile(std::vector<double> samples, double p);
// Reads the console's terminal for `seconds` without expecting anything: the measured window.
void watch_for(e2e::Process& console, double seconds);
// A UI frame from N0CALL to CQ with this information, in KISS.
std::string kiss_ui(const std::string& info);

}  // namespace satcon::bench
