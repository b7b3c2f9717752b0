#include "smcUserClient.h"

#include <algorithm>
#include <cstring>

namespace platform::iokit {

namespace {

constexpr size_t kRecordSize = 80;
constexpr size_t kKeyOffset = 0;
constexpr size_t kDataSizeOffset = 28;
constexpr size_t kDataTypeOffset = 32;
constexpr size_t kAttributesOffset = 36;
constexpr size_t kResultOffset = 40;
constexpr size_t kCommandOffset = 42;
constexpr size_t kBytesOffset = 48;
constexpr size_t kMaxBytes = 32;

constexpr uint8_t kReadKeyInfo = 9;
constexpr uint8_t kReadBytes = 5;
constexpr uint8_t kKeyNotFound = 132;
constexpr uint8_t kUnknownCommand = 137;
constexpr uint8_t kReadableAttribute = 0x80;

uint32_t Read32(const uint8_t* record, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

void Write32(uint8_t* record, size_t offset, uint32_t value) {
  std::memcpy(record + offset, &value, sizeof(value));
}

}  // namespace

kern_return_t CallSMCStructMethod(const SMCKeys& keys, const void* input, size_t inputSize,
                                  void* output, size_t* outputSize) {
  if (input == nullptr || output == nullptr || outputSize == nullptr ||
      inputSize != kRecordSize || *outputSize < kRecordSize) {
    return kIOReturnBadArgument;
  }
  uint8_t in[kRecordSize];
  std::memcpy(in, input, kRecordSize);
  uint8_t out[kRecordSize] = {};
  const uint32_t key = Read32(in, kKeyOffset);
  Write32(out, kKeyOffset, key);
  const auto found = keys.find(key);
  switch (in[kCommandOffset]) {
    case kReadKeyInfo:
      if (found == keys.end()) {
        out[kResultOffset] = kKeyNotFound;
        break;
      }
      Write32(out, kDataSizeOffset, static_cast<uint32_t>(found->second.bytes.size()));
      Write32(out, kDataTypeOffset, found->second.type);
      out[kAttributesOffset] = kReadableAttribute;
      break;
    case kReadBytes: {
      if (found == keys.end()) {
        out[kResultOffset] = kKeyNotFound;
        break;
      }
      const size_t count = std::min<size_t>(
          {Read32(in, kDataSizeOffset), found->second.bytes.size(), kMaxBytes});
      if (count > 0) {
        std::memcpy(out + kBytesOffset, found->second.bytes.data(), count);
      }
      break;
    }
    default:
      out[kResultOffset] = kUnknownCommand;
      break;
  }
  std::memcpy(output, out, kRecordSize);
  *outputSize = kRecordSize;
  return kIOReturnSuccess;
}

}  // namespace platform::iokit
