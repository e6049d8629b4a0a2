// A received frame read once.
#include "ax25/frame.h"

#include <cstring>
#include <ctime>

namespace satcon {

Frame::Frame(const char* const* names, int count) {
  name_count_ = count < kMaxNames ? count : kMaxNames;
  for (int i = 0; i < name_count_; ++i) names_[i] = names[i];
}

void Frame::read(FrameBuffer& bytes, int len, int64_t time_ms, bool recorded, bool keep_raw) {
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

const FrameFields& Frame::fields() const {
  if (!fields_read_) {
    parse_frame_fields(raw_ != nullptr ? raw_ : formatted_->bytes, raw_ != nullptr ? len_ : 0, fields_);
    fields_read_ = true;
  }
  return fields_;
}

int Frame::named() const {
  if (named_ == kUnsearched) {
    named_ = name_count_;
    for (int i = 0; i < name_count_; ++i) {
      if (find_text(text_, names_[i]) >= 0) {
        named_ = i;
        break;
      }
    }
  }
  return named_;
}

FrameKind Frame::kind(KindOrder order) const {
  if (tlm_at() >= 0) return FrameKind::telemetry;
  if (order == KindOrder::replay && uptime_at() >= 0) return FrameKind::other;
  return status_at() >= 0 ? FrameKind::status : FrameKind::other;
}

}  // namespace satcon
