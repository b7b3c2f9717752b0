// Random identifiers from the kernel's random source.
#include <CoreFoundation/CFUUID.h>
#include <errno.h>
#include <sys/random.h>

#include <array>
#include <cstring>

#include "object.h"

// The 16 bytes are const, so equality and hash stay stable for the object's life.
struct __CFUUID final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kUUIDTypeID;
  explicit __CFUUID(const std::array<UInt8, 16>& bytes) : Object(kTypeID), m_bytes(bytes) {}

  bool Equals(const Object& other) const noexcept override {
    // The cast is unchecked: other must already be a __CFUUID.
    return m_bytes == static_cast<const __CFUUID&>(other).m_bytes;
  }
  CFHashCode Hash() const noexcept override {
    return cf::HashBytes(m_bytes.data(), m_bytes.size());
  }

  const std::array<UInt8, 16> m_bytes;
};

namespace {

bool FillRandom(UInt8* buffer, size_t size) noexcept {
  size_t done = 0;
  while (done < size) {
    // May deliver fewer bytes than asked: after 10 of 16, the next call asks for 6 at offset 10. A
    // signal just causes a retry.
    const ssize_t got = getrandom(buffer + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

CFTypeID CFUUIDGetTypeID(void) {
  return cf::kUUIDTypeID;
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  std::array<UInt8, 16> bytes{};
  // Without random bytes the caller gets null, not a predictable identifier.
  if (!FillRandom(bytes.data(), bytes.size())) {
    return nullptr;
  }
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<UInt8>((bytes[6] & 0x0f) | 0x40);  // version 4: random
  bytes[8] = static_cast<UInt8>((bytes[8] & 0x3f) | 0x80);  // variant 1
  return new __CFUUID(bytes);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const auto& bytes = cf::Cast<__CFUUID>(uuid, __func__)->m_bytes;
  CFUUIDBytes result;
  // Guards the memcpy below, which writes 16 bytes into result.
  static_assert(sizeof result == 16);
  std::memcpy(&result, bytes.data(), bytes.size());
  return result;
}
