// satcon-decode's inputs that are files: capture files and standard input, one after another
// through one pipeline and one output buffer.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "decode/decode.h"
#include "decode/progress.h"
#include "decode/records.h"
#include "decode/stores.h"
#include "event/event_loop.h"
#include "files/regular_file.h"
#include "kiss/kiss.h"

namespace satcon {

namespace {

// The progress line is looked at once per this many frames.
constexpr uint64_t kProgressFrameStride = 1024;
// A regular file is read as fast as it decodes, so the time of its frames that carry none is
// read from the clock once per this many frames; a pipe's frames may come at any pace, and
// each gets its own reading.
constexpr uint64_t kFileClockStride = 256;

}  // namespace

int decode_inputs(const DecodeOptions& options, DecodeEnv& env) {
  FdSink sink(env.out_fd);
  OutputBuffer out(sink);
  CalibrationDir calibration(options.cal_dir);

  // Progress needs the sizes up front: only for regular files, and only on a terminal.
  bool files_only = !options.quiet && env.err_is_terminal;
  uint64_t total = 0;
  for (const std::string& in : options.inputs) {
    struct stat st;
    if (in == "-" || ::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      files_only = false;
      break;
    }
    total += static_cast<uint64_t>(st.st_size);
  }
  Progress progress(env.err, env.clock, files_only, total);

  auto say = [&](const std::string& line) {
    progress.erase();
    std::fprintf(env.err, "satcon-decode: %s\n", line.c_str());
  };
  // SIGINT and SIGTERM stop the reading; what was decoded is still committed and queued.
  EventLoop loop(env.clock, {SIGINT, SIGTERM});
  auto stopping = [&loop] { return loop.exit_signal() != 0; };
  Stores stores(options, env.clock, say, false);
  if (std::string why; !stores.start(why)) {
    say(why);
    return 1;
  }
  Decoder decoder(options.format, calibration, env.clock, out, [&](const std::string& line) { say("warning: " + line); });
  stores.attach(decoder, stopping);
  decoder.track_satellites(progress.on());
  decoder.begin();

  int status = 0;
  uint64_t done_before = 0;
  uint64_t unreal_times = 0;
  CaptureReader reader;
  FrameBuffer buffer;
  // Asked before each block: a calibration file edited while a capture is read counts from the
  // next block on.
  // The input being read, and whether it is a pipe or terminal that may pause.
  int reading_fd = -1;
  bool reading_regular = true;
  reader.set_stop([&] {
    calibration.take_changes();
    // A pipe with nothing more to read now: the PACSAT hole lists are written before the read
    // waits, so a kill while the input pauses loses none of what was placed.
    if (!reading_regular && reading_fd >= 0) {
      pollfd p{reading_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) stores.quiet();
    }
    return stopping();
  });
  for (const std::string& in : options.inputs) {
    if (stopping()) break;
    const bool stdin_input = in == "-";
    std::string why;
    const int fd = stdin_input ? ::dup(env.in_fd) : open_regular_file(in.c_str(), why);
    if (fd < 0) {
      if (stdin_input) why = std::strerror(errno);
      progress.erase();
      std::fprintf(env.err, "satcon-decode: cannot open %s: %s\n",
                   stdin_input ? "standard input" : escape_controls(in).c_str(), why.c_str());
      status = 1;
      continue;
    }
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    reader.open_fd(fd);
    reading_fd = fd;
    reading_regular = regular;
    int64_t now = env.clock.now_ms();
    for (uint64_t n = 1; !stopping(); ++n) {
      const int len = reader.next_frame(buffer);
      if (len < 0) break;
      int64_t t = reader.frame_time_ms();
      const bool recorded = t != kNoTime;
      if (!recorded) {
        if (!regular || n % kFileClockStride == 0) now = env.clock.now_ms();
        t = now;
      }
      decoder.frame(buffer, len, t, recorded);
      // A closed output (head) ends the output, not the archive's or the servers' import.
      if (out.failed() && !stores.active()) break;
      if (!regular) stores.poll();
      if (n % kProgressFrameStride == 0) {
        progress.update(done_before + reader.position(), decoder.stats());
        stores.poll();
      }
    }
    if (const int e = reader.read_error(); e != 0) {
      progress.erase();
      std::fprintf(env.err, "satcon-decode: cannot read %s: %s\n",
                   stdin_input ? "standard input" : escape_controls(in).c_str(), std::strerror(e));
      status = 1;
    }
    done_before += reader.position();
    unreal_times += reader.unreal_times();
    reader.close();
    reading_fd = -1;
    if (out.failed() && !stores.active()) break;
  }
  progress.erase();
  warn_times(unreal_times, decoder.stats(), say);
  status = finish_output(out, env.err, status);
  const int sig = loop.exit_signal();
  if (sig != 0) say(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + "; the rest of the input is not read");
  if (!stores.finish(sig != 0)) status = 1;
  return sig != 0 ? 128 + sig : status;
}

}  // namespace satcon
