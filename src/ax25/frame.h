// A received frame, read once from the deframer's bytes: the bytes as received (captures, the
// archive and the servers take them), the text the monitor shows and the copy of the frame the
// decoders read, its fields, and the text searches that tell what it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "ax25/frame_fields.h"
#include "ax25/frame_text.h"
#include "tnc/frame_buffer.h"

namespace satcon {

// What the decoders take a frame for. The screens test the markers in their own order: the live
// view and satcon-decode ">TLM", then ">STATUS" (then "uptime" for the view's line); the replay
// ">TLM", then "uptime", then ">STATUS", so there an uptime line goes before a status marker.
enum class FrameKind { other, telemetry, status };
enum class KindOrder { live, replay };

class Frame {
 public:
  // The names named() looks for, in order (the satellites' names); at most kMaxNames are kept.
  static constexpr int kMaxNames = 8;
  Frame() = default;
  Frame(const char* const* names, int count);

  // Reads the `len`-byte frame in `bytes` (the deframer's or a capture reader's buffer), timed
  // `time_ms` (ms since 1970 UTC), a time recorded with the frame or the time it was taken.
  // With `keep_raw` the bytes stay as received and are copied once into the frame's own buffer
  // for formatting; without, they are formatted in place and raw() must not be read (a reader
  // that needs no received bytes saves the copy). `bytes` must outlive the frame's use.
  // Inline: it runs for every frame of every program.
  void read(FrameBuffer& bytes, int len, int64_t time_ms, bool recorded, bool keep_raw) {
    if (len < 0) len = 0;
    if (len > kMaxFrameLength) len = kMaxFrameLength;
    len_ = len;
    time_ms_ = time_ms;
    recorded_ = recorded;
    FrameBuffer* formatted = &bytes;
    raw_ = nullptr;
    if (keep_raw) {
      std::memcpy(own_.bytes, bytes.bytes, static_cast<std::size_t>(len));
      formatted = &own_;
      raw_ = bytes.bytes;
    }
    formatted_ = formatted;
    // The time line's second: the one the millisecond falls in, also before 1970.
    const auto second = static_cast<std::time_t>(time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0));
    info_ = format_frame(*formatted, len, text_, last_ui_info_, second);
    if (!has_calendar_text(time_ms)) put_ms_time_line(text_, time_ms);
    fields_read_ = false;
    tlm_ = status_ = uptime_ = named_ = kUnsearched;
  }

  int length() const { return len_; }
  int64_t time_ms() const { return time_ms_; }
  bool time_recorded() const { return recorded_; }
  // False for a time outside the years 0-9999: the UI time line then holds its milliseconds.
  bool calendared() const { return has_calendar_text(time_ms_); }

  // The bytes as received (keep_raw only).
  const uint8_t* raw() const { return raw_; }
  // The frame as format_frame leaves it, which the decoders read: callsigns shifted down, SSID
  // bytes as hex digits, CR made LF in the information of I and UI frames up to the first 00h,
  // a 0 after the frame.
  const FrameBuffer& formatted() const { return *formatted_; }
  // The text the monitor shows and the text capture takes.
  const FrameText& text() const { return text_; }
  // Where the information of an I or UI frame starts in formatted(), else -1.
  int info() const { return info_.info; }
  // The information offset of the latest UI frame read (the console's info pointer).
  int last_ui_info() const { return last_ui_info_; }

  // Addresses with digipeaters, control class, N(R)/N(S)/P/F, PID and the information field,
  // read from the received bytes on first use (keep_raw only).
  const FrameFields& fields() const;

  // The offset in text() of ">TLM", ">STATUS", "uptime", or -1; each searched at most once.
  int tlm_at() const { return searched(tlm_, ">TLM"); }
  int status_at() const { return searched(status_, ">STATUS"); }
  int uptime_at() const { return searched(uptime_, "uptime"); }
  // The first of the names, in their order, that the text holds; the count of names for none.
  int named() const;
  // The one test of what the frame is, in the order of the screen asking.
  FrameKind kind(KindOrder order) const;

 private:
  static constexpr int kUnsearched = -2;
  int searched(int& cache, const char* needle) const {
    if (cache == kUnsearched) cache = find_text(text_, needle);
    return cache;
  }

  const char* names_[kMaxNames] = {};
  int name_count_ = 0;

  FrameBuffer own_;  // the formatted copy when the received bytes are kept
  const uint8_t* raw_ = nullptr;
  const FrameBuffer* formatted_ = &own_;
  int len_ = 0;
  int64_t time_ms_ = 0;
  bool recorded_ = false;
  FrameText text_;
  FrameInfo info_;
  int last_ui_info_ = -1;

  // Filled on first use for this frame.
  mutable FrameFields fields_;
  mutable bool fields_read_ = false;
  mutable int tlm_ = kUnsearched;
  mutable int status_ = kUnsearched;
  mutable int uptime_ = kUnsearched;
  mutable int named_ = kUnsearched;
};

}  // namespace satcon
