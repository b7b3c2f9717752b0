// Owner of one CoreFoundation reference: released once when the owner goes, so that every
// object a utility creates is released on every path.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace telemetry::macos {

template <typename T>
class CFRef {
 public:
  CFRef() = default;
  // Takes over a reference the caller owns ("Create" and "Copy" results).
  explicit CFRef(T ref) noexcept : m_ref(ref) {}
  CFRef(CFRef&& other) noexcept : m_ref(std::exchange(other.m_ref, nullptr)) {}
  CFRef& operator=(CFRef&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.m_ref, nullptr));
    }
    return *this;
  }
  CFRef(const CFRef&) = delete;
  CFRef& operator=(const CFRef&) = delete;
  ~CFRef() { Reset(); }

  T Get() const noexcept { return m_ref; }
  explicit operator bool() const noexcept { return m_ref != nullptr; }
  // Where a "Copy" function with an out parameter puts its result; the old one is released.
  T* Out() noexcept {
    Reset();
    return &m_ref;
  }
  void Reset(T ref = nullptr) noexcept {
    if (m_ref != nullptr) {
      CFRelease(m_ref);
    }
    m_ref = ref;
  }

 private:
  T m_ref = nullptr;
};

}  // namespace telemetry::macos
