// The race's clients and one client's run: a loopback KISS TCP server sends the stream, the
// client's output file is watched until it holds the last frame, and the frames are counted.
#pragma once

#include <sched.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "race_stream.h"

namespace satcon::race {

// How a client is started and where its frames land.
enum class Launch {
  console_pty,  // satcon on an 80x25 pty with capture on (D): the text capture, and the raw capture checked
  stdout_file,  // standard output sent to a file
};

struct Client {
  std::string name;
  std::string binary;  // full path; empty when the program is not on this machine
  Launch launch = Launch::stdout_file;
  OutputForm form = OutputForm::monitor_text;
  std::function<std::vector<std::string>(int port)> args;  // everything after argv[0]
  int web_clients = 0;  // live streams of its web view (--http) read during the run, and one that stops reading
};

// kissutil first (the others are measured against it), then satcon, then satcon-decode.
std::vector<Client> client_table();

// The same client started from another binary (a build from before a change), named
// "before:NAME", so that both run in turns in one race.
Client client_from(const Client& like, const std::string& binary);

// How the runs are placed and watched.
struct RunSetup {
  // The CPUs a client may run on (inherited from the thread that starts it); empty: any.
  std::optional<cpu_set_t> client_cpus;
  // When not empty, the client runs under this strace, which counts its system calls.
  std::string strace;
};

struct IoCalls {
  int64_t reads = -1, writes = -1;
};

struct RunResult {
  std::string error;          // empty when the run got through; a lost frame is an error
  double seconds = 0;         // first byte sent to the last frame's text in the output
  double cpu_seconds = 0;     // the client's user + system time over its whole life
  int frames = 0;             // frame texts in its output
  int in_order = 0;           // of those, matching the stream one by one from the first
  std::optional<bool> raw_complete;  // console: its raw capture holds every byte sent
  // The client's read and write calls (/proc/PID/io syscr and syscw, every thread) from the
  // first byte sent to its last frame seen; -1 when they could not be read.
  IoCalls io_calls;
  // Under strace: every system call of its whole life, by name.
  std::map<std::string, int64_t> syscalls;
  double peak_rss_mb = 0;     // its peak resident memory (VmHWM) before it is ended
  std::string web;            // with web clients: what they were given, and the stalled one's fate
  double frames_per_s(std::size_t n) const { return seconds > 0 ? static_cast<double>(n) / seconds : 0; }
};

// One run of the client on the stream.
RunResult run_client(const Client& client, const Stream& stream, const RunSetup& setup = {});

struct ReplayResult {
  std::string error;
  std::size_t bytes = 0;  // the capture's size
  double seconds = 0;     // the file name's Enter to "File end, strike a key" on the screen
  double cpu_seconds = 0;
};

// The console replays (F) a raw capture of the stream's frames repeated to at least
// `min_bytes`, until it shows "File end, strike a key".
ReplayResult run_replay(const Stream& stream, std::size_t min_bytes);

struct BurstResult {
  std::string error;
  double frames_per_s = 0;
};

// The console benchmarks' 10,000-frame pty burst (bench_console BM_BurstTncPty), run as it is.
BurstResult run_burst();

}  // namespace satcon::race
