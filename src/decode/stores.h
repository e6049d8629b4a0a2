// The archive, the SiDS forwarder and the PACSAT collector of one satcon-decode run: started
// together, given to the run's pipeline as sinks, told on standard error and finished with a
// line of counts each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "clock/clock.h"
#include "decode/decode.h"
#include "decode/records.h"
#include "pacsat/collector.h"
#include "pipeline/pipeline.h"
#include "sids/sids.h"

namespace satcon {

// The warnings of a run about frame times, once each with their counts: timestamps of 2^63 ms
// or more (no real time: the frames got the time they were decoded), and times with no
// calendar text (written as milliseconds, not forwarded).
void warn_times(uint64_t unreal_times, const DecodeStats& stats, const std::function<void(const std::string&)>& say);

// The archive and the forwarder of one run. Lines go to `say` without the program's name or a
// line end.
class Stores {
 public:
  using SayFn = std::function<void(const std::string& line)>;
  // `live`: frames are timed as they arrive, so a frame's decode time is its reception time.
  Stores(const DecodeOptions& options, Clock& clock, SayFn say, bool live);
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  // Starts the archive writer and the forwarder the options ask for (threads that start with
  // every signal blocked); false with one line in `error`.
  bool start(std::string& error);
  // Adds the archive recorder, the SiDS forwarder and the PACSAT collector the run has to the
  // decoder's pipeline. A frame waits for the archive's room (telling its news meanwhile) until
  // `stopping` (when given) says the run is ending; it is then queued all the same. The first
  // frame of a capture that goes to the servers without a recorded time brings a warning.
  void attach(Decoder& decoder, std::function<bool()> stopping = {});
  // The PACSAT collector of --pacsat-dir, for the web view's directory; nullptr without.
  const PacsatCollector* pacsat() const { return pacsat_.get(); }
  // Tells the archive's news, looking at most every few hundred ms, and writes what the PACSAT
  // collector holds now and then.
  void poll();
  // The archive cannot be written now.
  bool archive_failing() const;
  // When the PACSAT collector has hole lists or entries to write (steady ms), else -1.
  int64_t pacsat_due() const;
  // The input pauses: what the collector has not written yet is written now.
  void quiet();
  // Sends what it can for a bounded time (not at all when `hurry`: the rest stays queued on
  // disk) and stops the forwarder, closes the archive (an import, neither hurried nor `live`,
  // first waits out another program's lock), and says a line of counts for each. False when
  // frames or values were lost.
  bool finish(bool hurry = false);
  // Whether there is an archive or a forwarder: the input is theirs to the end even when the
  // output has gone.
  bool active() const { return archive_ || forwarder_; }

 private:
  const DecodeOptions& options_;
  Clock& clock_;
  SayFn say_;
  bool live_;
  std::unique_ptr<ArchiveWriter> archive_;
  std::unique_ptr<sids::Forwarder> forwarder_;
  std::unique_ptr<PacsatCollector> pacsat_;
  std::unique_ptr<ArchiveSink> archive_sink_;
  std::unique_ptr<SidsSink> sids_sink_;
  std::unique_ptr<PacsatSink> pacsat_sink_;
  std::function<bool()> stopping_;
  ArchiveNews news_;
  int64_t looked_at_ = 0;
  bool looked_ = false;
  bool failing_ = false;
};

}  // namespace satcon
