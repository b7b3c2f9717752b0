/*
 * Makes new GUIDs from CFUUID and converts between the two 16-byte identifier types and text, by
 * field for text and by memory image between types.
 */
#include "utils/guidutils.h"

#include <CoreFoundation/CFUUID.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace telemetry::guidutils {

// The copies below move a whole object by the size of the target; equal sizes keep them within
// bounds.
static_assert(sizeof(_GUID) == sizeof(CFUUIDBytes) && sizeof(_GUID) == sizeof(_TlmUuid));

_GUID NewGuid() {
  _GUID guid;
  CFUUIDRef uuid = CFUUIDCreate(kCFAllocatorDefault);
  if (uuid == nullptr) {
    return guid;
  }
  // The bytes are returned by value, so they stay valid after the reference from CFUUIDCreate is
  // released.
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid);
  CFRelease(uuid);
  // Data1 is read in the machine's byte order: on a little-endian one, the bytes 01 23 45 67 print
  // as "67452301".
  std::memcpy(static_cast<void*>(&guid), &bytes, sizeof guid);  // trivially copyable
  return guid;
}

quelt::PlatformString GuidToString(const _GUID& guid) {
  const uint8_t* b = guid.Data4;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     guid.Data1, guid.Data2, guid.Data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                     b[7]);
}

bool StringToTlmUuid(std::string_view text, _TlmUuid& uuid) {
  const std::string copy(text);  // scanf reads a terminated text
  unsigned int fields[11] = {};
  const int read =
      std::sscanf(copy.c_str(), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &fields[0],
                  &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6],
                  &fields[7], &fields[8], &fields[9], &fields[10]);
  if (read != 11) {
    return false;
  }
  uuid.Data1 = fields[0];
  uuid.Data2 = static_cast<uint16_t>(fields[1] & 0xffff);
  uuid.Data3 = static_cast<uint16_t>(fields[2] & 0xffff);
  for (size_t i = 0; i < uuid.Data4.size(); ++i) {
    // Fields 0 to 2 are the numbers above; i = 0 to 7 takes fields 3 to 10.
    uuid.Data4[i] = static_cast<uint8_t>(fields[3 + i] & 0xff);
  }
  return true;
}

bool WstringToTlmUuid(std::wstring_view text, _TlmUuid& uuid) {
  // Text that does not convert ends here, before the output is touched.
  auto utf8 = quelt::ConvertWideToUtf8(text, quelt::ConvertStringMode::Exact);
  if (!utf8) {
    return false;
  }
  return StringToTlmUuid(*utf8, uuid);
}

_GUID TlmUuidToGuid(const _TlmUuid& uuid) {
  _GUID guid;
  std::memcpy(static_cast<void*>(&guid), &uuid, sizeof guid);
  return guid;
}

}  // namespace telemetry::guidutils
