// The 16-byte identifier of an endpoint, a client or a key: a 32-bit field,
// two 16-bit fields and eight single bytes, each field in host byte order
// (the classic GUID layout). A plain value type; copy it freely.
#pragma once

#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the system's own name for it.
struct _GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};

static_assert(sizeof(_GUID) == 16, "a GUID is 16 bytes");
