// The console as a PACSAT ground station that asks (--transmit): the satellites' answers and PB
// status frames go to the request scheduler, the requests it makes (with the hole lists of the
// console's collector) go out through the transmit path; frames sent are shown in the monitor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "pacsat/collector.h"
#include "pacsat/pacsat.h"
#include "tnc/port.h"

namespace satcon {

class Station {
 public:
  // `own`: the station's AX.25 address; `collector` may be null (no hole lists: only the
  // directory and whole files are asked for). Without `transmit` it only collects.
  Station(Transmitter& tx, PortReader& port, PacsatCollector* collector, const AddressField& own,
          RequesterOptions options, bool auto_fill, bool transmit);

  // Every frame heard on the line (after the console's collector has taken it), `steady_ms`
  // when it was taken.
  void heard(const uint8_t* frame, int len, int64_t steady_ms);
  // Sends the request that is due, if any; runs from the event loop.
  void tick(int64_t steady_ms);
  // When tick() is next wanted (steady ms).
  int64_t due(int64_t steady_ms) const;

  // The B view's R and A: ask for a file, or for the directory's holes, of a satellite.
  bool ask_file(int satellite, uint32_t file_number);
  bool ask_directory(int satellite);

  // The next frame the line took whole, for the monitor; false when none.
  bool take_sent(std::vector<uint8_t>& frame) { return tx_.take_written(frame); }
  // The latest answer worth a line in the monitor, or a transmission that began failing ("" when
  // none since the last call).
  std::string take_news();
  const Requester& requester() const { return requester_; }

 private:
  bool build(const RequestWish& w, std::vector<uint8_t>& info, int& pid) const;
  bool pick(int satellite, RequestWish& w);

  Transmitter& tx_;
  PortReader& port_;
  PacsatCollector* collector_;
  AddressField own_;
  Requester requester_;
  AddressField sat_address_[4];  // where each satellite's broadcasts come from
  bool sat_known_[4] = {};
  bool transmit_;
  bool dir_asked_[4] = {};  // --auto-fill: the directory asked for this run
  std::string news_;
  std::string shown_failure_;  // the transmit path's failure last told
};

}  // namespace satcon
