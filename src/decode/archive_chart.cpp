// satcon-decode --chart: one channel of one satellite from the archive, drawn as the console's
// G draws it, as text on standard output.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "archive/archive.h"
#include "decode/output.h"

namespace satcon {

namespace {

// Writes the chart's lines; false only for an output that failed otherwise than by closing.
bool write_lines(int fd, const std::array<std::string, 24>& lines, std::FILE* err) {
  FdSink sink(fd);
  OutputBuffer out(sink);
  for (const std::string& line : lines) {
    out.append(line);
    out.append("\n");
  }
  out.flush();
  if (out.failed() && out.error() != EPIPE) {
    std::fprintf(err, "satcon-decode: cannot write the output: %s\n", std::strerror(out.error()));
    return false;
  }
  return true;
}

}  // namespace

int print_chart(const DecodeOptions& options, DecodeEnv& env) {
  const std::string& sat = options.satellite;
  bool known = false;
  for (int i = 0; i < kNoSatellite; ++i) known = known || sat == satellite_name(i);
  if (!known) {
    std::fprintf(env.err, "satcon-decode: there is no satellite %s (PACSAT, DOVE, WEBER or LUSAT)\n", sat.c_str());
    return 1;
  }
  ArchiveReader reader;
  std::vector<ArchivedChannel> channels;
  if (!reader.open(options.archive) || !reader.channels(sat, channels)) {
    std::fprintf(env.err, "satcon-decode: cannot read the archive %s: %s\n", options.archive.c_str(),
                 reader.error().c_str());
    return 1;
  }
  if (channels.empty()) {
    std::fprintf(env.err, "satcon-decode: the archive %s holds no telemetry of %s\n", options.archive.c_str(),
                 sat.c_str());
    return 1;
  }
  // Names as the archive last stored them, where a channel has one.
  const ArchivedChannel* by_number[kChannelCount] = {};
  for (const ArchivedChannel& c : channels)
    if (c.channel >= 0 && c.channel < kChannelCount) by_number[c.channel] = &c;
  const std::optional<int> channel = chart_channel_answer(options.chart, [&by_number](int ch) {
    return by_number[ch] != nullptr ? std::string_view(by_number[ch]->name) : std::string_view();
  });
  if (!channel || by_number[*channel] == nullptr) {
    std::fprintf(env.err, "satcon-decode: the archive %s holds no channel \"%s\" of %s\n", options.archive.c_str(),
                 options.chart.c_str(), sat.c_str());
    return 1;
  }
  std::vector<SeriesPoint> stored;
  if (!reader.series(sat, *channel, INT64_MIN, INT64_MAX, stored)) {
    std::fprintf(env.err, "satcon-decode: cannot read the archive %s: %s\n", options.archive.c_str(),
                 reader.error().c_str());
    return 1;
  }
  // Values stored without calibration have no engineering value to draw.
  std::vector<ChartPoint> points;
  points.reserve(stored.size());
  for (const SeriesPoint& p : stored)
    if (p.calibrated) points.push_back({p.time_ms, p.value});
  // Predicted passes, where --passes --archive kept some, mark the last pass.
  std::vector<ArchivedPass> kept;
  std::string why;
  if (!read_passes(options.archive, sat, INT64_MIN, INT64_MAX, kept, why)) {
    std::fprintf(env.err, "satcon-decode: cannot read the archive %s: %s\n", options.archive.c_str(), why.c_str());
    return 1;
  }
  std::vector<TimeRange> passes;
  passes.reserve(kept.size());
  for (const ArchivedPass& p : kept) passes.push_back({p.aos_ms, p.los_ms});
  const ArchivedChannel& c = *by_number[*channel];
  const ChartSeries series{sat, *channel, c.name, c.units, points, passes};
  return write_lines(env.out_fd, chart_text(series, options.window), env.err) ? 0 : 1;
}

}  // namespace satcon
