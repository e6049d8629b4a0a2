// Filling an archive record: bounded text fields, the frame's bytes and addresses (destination
// first, then source), its values.
#include <cstring>

#include "archive/archive.h"
#include "ax25/frame.h"

namespace satcon {

namespace {

// "CALL-SSID" of the address at `off`: padding left out, and anything that is not printable
// ASCII shown as '?' so that the archive's text stays plain.
void address_text(const uint8_t* b, int off, char (&out)[kArchiveCallsignSize]) {
  const DecodedAddress d = decode_address(b + off);
  int n = 0;
  for (const char c : d.call) {
    if (c == ' ') continue;
    out[n++] = c > ' ' && c < 0x7F ? c : '?';
  }
  // At most six characters, '-' and two digits: the field always has room.
  const int ssid = d.ssid;
  out[n++] = '-';
  if (ssid >= 10) out[n++] = '1';
  out[n++] = static_cast<char>('0' + ssid % 10);
  std::memset(out + n, 0, sizeof out - static_cast<std::size_t>(n));
}

}  // namespace

std::size_t strnlen_bounded(const char* s, std::size_t max) {
  const void* end = std::memchr(s, '\0', max);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - s) : max;
}

void set_archive_text(char* field, std::size_t size, std::string_view text) {
  if (size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

void set_archived_bytes(ArchivedFrame& frame, const uint8_t* bytes, int len) {
  if (len < 0 || bytes == nullptr) len = 0;
  if (len > kArchiveFrameBytes) len = kArchiveFrameBytes;
  frame.len = len;
  if (len > 0) std::memcpy(frame.bytes, bytes, static_cast<std::size_t>(len));
  if (len >= 2 * kAddressBytes) {
    address_text(frame.bytes, kAddressBytes, frame.source);
    address_text(frame.bytes, 0, frame.destination);
  } else {
    set_archive_text(frame.source, "");
    set_archive_text(frame.destination, "");
  }
}

void start_archived_frame(ArchivedFrame& frame, ArchivedKind kind, std::string_view satellite, const uint8_t* bytes,
                          int len, int64_t time_ms, bool recorded) {
  frame.time_ms = time_ms;
  frame.time_recorded = recorded;
  set_archive_text(frame.satellite, satellite);
  frame.kind = kind;
  set_archived_bytes(frame, bytes, len);
  frame.clear_values();
}

namespace {

// The index of a label of that name and units in the frame's labels, added when there is none:
// the list may be shared with other frames, so it is copied before it grows.
uint16_t label_for(ArchivedFrame& frame, std::string_view name, std::string_view units) {
  ArchiveLabel l;
  set_archive_text(l.name, name);
  set_archive_text(l.units, units);
  const std::size_t n = frame.labels ? frame.labels->size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ArchiveLabel& o = (*frame.labels)[i];
    if (std::memcmp(o.name, l.name, sizeof l.name) == 0 && std::memcmp(o.units, l.units, sizeof l.units) == 0)
      return static_cast<uint16_t>(i);
  }
  auto grown = frame.labels ? std::make_shared<ArchiveLabels>(*frame.labels) : std::make_shared<ArchiveLabels>();
  grown->push_back(l);
  frame.labels = std::move(grown);
  return static_cast<uint16_t>(n);
}

const ArchiveLabel kNoLabel{};

}  // namespace

const ArchiveLabel& ArchivedFrame::label_of(const ArchivedValue& v) const {
  return labels && v.label < labels->size() ? (*labels)[v.label] : kNoLabel;
}

void ArchivedFrame::clear_values() {
  values.clear();
  labels.reset();
}

void add_channel_value(ArchivedFrame& frame, int channel, std::string_view name, unsigned raw,
                       bool calibrated, float value, std::string_view units) {
  const uint16_t label = label_for(frame, name, units);
  ArchivedValue& v = frame.values.emplace_back();
  v.channel = static_cast<int16_t>(channel < 0 ? 0 : channel > 255 ? 255 : channel);
  v.label = label;
  v.raw = raw;
  v.calibrated = calibrated;
  v.value = calibrated ? value : 0.0f;
}

void add_status_value(ArchivedFrame& frame, std::string_view field, unsigned value) {
  const uint16_t label = label_for(frame, field, "");
  ArchivedValue& v = frame.values.emplace_back();
  v.channel = -1;
  v.label = label;
  v.raw = value;
  // The status line shows the number itself: it is its own engineering value.
  v.calibrated = true;
  v.value = static_cast<float>(value);
}

std::string archive_status_text(const ArchiveState& state) {
  std::string text;
  if (!state.ok) {
    text = "archive: " + state.reason + ", " + std::to_string(state.values_waiting) + " values waiting";
  }
  if (state.values_dropped > 0) {
    text += text.empty() ? "archive: " : ", ";
    text += std::to_string(state.values_dropped) + " values lost";
  }
  return text;
}

std::string archive_lost_text(const ArchiveState& final_state) {
  const uint64_t lost = final_state.values_dropped + final_state.values_waiting;
  if (lost == 0) return "";
  std::string text = "archive: " + std::to_string(lost) + " values lost";
  if (!final_state.ok) text += " (" + final_state.reason + ")";
  return text;
}

}  // namespace satcon
