/*
 * Keeps process-wide signing times by path and one optional entitlements dictionary, both behind a
 * single mutex. The functions in `control` write this state, and SigningTimeOf and
 * CopyEntitlements read it. A dictionary that was set answers for every program; without one,
 * CopyEntitlements parses the trusted file beside the program on each call.
 */
#include "security/Control.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codeTrust.h"
#include "entitlements.h"
#include "secObjects.h"

namespace platform::security {

namespace {

// Largest entitlements file read, in bytes.
constexpr size_t kMaxEntitlementsFileSize = 1 << 20;

// `entitlements` holds one reference of its own. std::less<> lets find() take a string_view
// without building a string.
struct State {
  std::mutex mutex;
  std::map<std::string, CFAbsoluteTime, std::less<>> signingTimes;
  CFDictionaryRef entitlements = nullptr;
};

State& TheState() {
  static State* state = new State;  // lives until exit, used from any thread
  return *state;
}

}  // namespace

bool SigningTimeOf(const std::string& path, CFAbsoluteTime* time) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  auto it = state.signingTimes.find(path);
  if (it == state.signingTimes.end()) {
    return false;
  }
  *time = it->second;
  return true;
}

// The caller owns the reference returned and must release it. Null stands for any failure: file
// absent, untrusted, too large or not a dictionary.
CFDictionaryRef CopyEntitlements(const std::string& programPath) {
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.entitlements != nullptr) {
      // Retained while the lock is held; otherwise SetEntitlements could release the last
      // reference between the read and the retain.
      CFRetain(state.entitlements);
      return state.entitlements;
    }
  }
  // The lock is already released, so reading the disk holds up no other thread.
  std::vector<uint8_t> content;
  const std::string path = programPath + std::string(kEntitlementsFileSuffix);
  if (ReadTrustedFile(path, kMaxEntitlementsFileSize, &content).fault != Fault::kNone) {
    return nullptr;
  }
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, content.data(),
                                static_cast<CFIndex>(content.size()));
  if (data == nullptr) {
    return nullptr;
  }
  CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data,
                                                        kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  // A property list may also have an array or a string at its top, which the cast below would pass
  // off as a dictionary.
  if (list != nullptr && CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    CFRelease(list);
    list = nullptr;
  }
  return static_cast<CFDictionaryRef>(list);
}

namespace control {

void SetSigningTime(std::string_view path, CFAbsoluteTime time) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.signingTimes[std::string(path)] = time;
}

void ClearSigningTime(std::string_view path) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  auto it = state.signingTimes.find(path);
  if (it != state.signingTimes.end()) {
    state.signingTimes.erase(it);
  }
}

void SetEntitlements(CFDictionaryRef entitlements) {
  State& state = TheState();
  if (entitlements != nullptr) {
    // Retained before the old one is released, so setting the same dictionary again does not free
    // it.
    CFRetain(entitlements);
  }
  CFDictionaryRef old = nullptr;
  {
    std::lock_guard lock(state.mutex);
    old = state.entitlements;
    state.entitlements = entitlements;
  }
  // Released after the lock is gone, since freeing a dictionary also releases its contents.
  if (old != nullptr) {
    CFRelease(old);
  }
}

void Reset() {
  // Must come before the lock below: SetEntitlements takes the same mutex, which a thread cannot
  // lock twice.
  SetEntitlements(nullptr);
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.signingTimes.clear();
}

}  // namespace control
}  // namespace platform::security
