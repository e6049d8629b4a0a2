// Sharing the satellites' frames with the telemetry networks (SiDS), as the console shows it:
// each frame received is offered to the forwarder, and its state is shown in two columns of the
// menu line, with a line in the monitor when it changes.
#pragma once

#include <cstdint>
#include <string>

#include "sids/sids.h"

namespace satcon {

class Forwarding {
 public:
  // `forwarder` may be null: nothing is forwarded or shown.
  explicit Forwarding(sids::Forwarder* forwarder) : forwarder_(forwarder) {}

  // A frame as received (before formatting), with its recorded or received time.
  void offer(const uint8_t* raw, int len, int64_t time_ms, bool recorded);
  // The state is drawn again on the next pass (the menu line was redrawn).
  void changed() { dirty_ = true; }
  // The forwarder's wakeup descriptor polled readable: its state changed. Clears the descriptor,
  // so a wait outside the monitor (a view, a prompt) is not woken by it over and over.
  void woken();
  // When the state changed since the last call: the two-column indicator (blank while nothing
  // waits; the frames waiting, 1 to 99, "9+" past that; its first letter and a digit while the
  // server refuses, is busy or cannot be reached) and, when the state word changed, a line that
  // says it in words. False when nothing changed.
  bool take_change(char (&indicator)[3], std::string& line);
  // Frames the servers could not be sent: their time has no date SiDS takes (years 1970-9999).
  uint64_t unsendable() const { return unsendable_; }
  // There is a forwarder: frames are worth offering.
  bool on() const { return forwarder_ != nullptr; }
  // The forwarder's descriptor for the event loop, or -1.
  int wakeup_fd() const { return forwarder_ != nullptr ? forwarder_->wakeup_fd() : -1; }

 private:
  sids::Forwarder* forwarder_;
  bool dirty_ = true;
  sids::State shown_state_ = sids::State::ok;
  uint64_t unsendable_ = 0;
};

}  // namespace satcon
