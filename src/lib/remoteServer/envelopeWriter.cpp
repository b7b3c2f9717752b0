#include "remoteServer/envelopeWriter.h"

#include <cstring>

namespace telemetry {

namespace {

// Field numbers of the message.
constexpr uint32_t kEventName = 1;
constexpr uint32_t kEventType = 2;
constexpr uint32_t kEventDataFormat = 3;
constexpr uint32_t kEventData = 4;
constexpr uint32_t kTrackerName = 5;
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

char* PutVarint(char* at, uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<char>(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

// An int32 goes out sign-extended to 64 bits.
uint64_t Int32Wire(int32_t value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

size_t TextSize(uint32_t field, std::string_view text) {
  return text.empty()
             ? 0
             : VarintSize(field << 3 | kLengthDelimited) + VarintSize(text.size()) + text.size();
}

char* PutText(char* at, uint32_t field, std::string_view text) {
  if (text.empty()) {
    return at;
  }
  at = PutVarint(at, field << 3 | kLengthDelimited);
  at = PutVarint(at, text.size());
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

void AppendEventEnvelope(const EnvelopeFields& fields, std::string& out) {
  const size_t typeSize = fields.eventType == 0 ? 0
                                                : VarintSize(kEventType << 3 | kVarint) +
                                                      VarintSize(Int32Wire(fields.eventType));
  const size_t size = TextSize(kEventName, fields.eventName) + typeSize +
                      TextSize(kEventDataFormat, fields.eventDataFormat) +
                      TextSize(kEventData, fields.eventData) +
                      TextSize(kTrackerName, fields.trackerName);
  const size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  at = PutText(at, kEventName, fields.eventName);
  if (fields.eventType != 0) {
    at = PutVarint(at, kEventType << 3 | kVarint);
    at = PutVarint(at, Int32Wire(fields.eventType));
  }
  at = PutText(at, kEventDataFormat, fields.eventDataFormat);
  at = PutText(at, kEventData, fields.eventData);
  (void)PutText(at, kTrackerName, fields.trackerName);
}

}  // namespace telemetry
