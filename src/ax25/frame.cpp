// A received frame read once.
#include "ax25/frame.h"

#include <cstring>

namespace satcon {

// Keeps the caller's name pointers, not copies, so the strings must outlive the frame. A null name
// keeps its slot, so named() still returns the caller's index.
Frame::Frame(const char* const* names, int count) {
  name_count_ = count < kMaxNames ? count : kMaxNames;
  for (int i = 0; i < name_count_; ++i) {
    names_[i] = names[i];
    name_lens_[i] = names[i] != nullptr ? std::strlen(names[i]) : 0;
  }
}

const FrameFields& Frame::fields() const {
  if (!fields_read_) {
    // Without received bytes the length passed is 0, because format_frame has already rewritten
    // the addresses in the formatted buffer.
    parse_frame_fields(raw_ != nullptr ? raw_ : formatted_->bytes, raw_ != nullptr ? len_ : 0, fields_);
    fields_read_ = true;
  }
  return fields_;
}

int Frame::named() const {
  if (named_ == kUnsearched) {
    // Storing the count first caches a miss too: with three names and no match, 3 stays until the
    // next read().
    named_ = name_count_;
    for (int i = 0; i < name_count_; ++i) {
      if (names_[i] != nullptr && find_text(text_, names_[i], name_lens_[i]) >= 0) {
        named_ = i;
        break;
      }
    }
  }
  return named_;
}

}  // namespace satcon
