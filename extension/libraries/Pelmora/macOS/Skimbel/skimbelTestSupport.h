// For the agent's tests: the distributed notifications this test process receives, and its
// main run loop, which delivers them.
#pragma once

#include <CoreFoundation/CFNotificationCenter.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/cfUtils.h"

namespace skimbel::testing {

// Runs the main run loop (the test's main thread) until `done` holds or 10 seconds passed.
inline bool RunMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

// Runs the main queue until the blocks queued before have run.
inline void DrainMain() {
  bool reached = false;
  dispatch_async_f(dispatch_get_main_queue(), &reached,
                   [](void* flag) { *static_cast<bool*>(flag) = true; });
  RunMainUntil([&] { return reached; });
}

// One notification as received.
struct Received {
  std::string name;
  std::optional<std::string> object;  // none when it had none
  Pelmora::CFShared<CFDictionaryRef> userInfo;
  pid_t poster = 0;  // the posting process, as the center's stand-in tells it
};

// Observes the given names (any object) from construction to destruction, on the main thread.
class NotificationLog {
 public:
  explicit NotificationLog(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      CFNotificationCenterAddObserver(CFNotificationCenterGetDistributedCenter(), this, &Callback,
                                      Pelmora::makeCFString(name).get(), nullptr,
                                      CFNotificationSuspensionBehaviorDeliverImmediately);
    }
  }
  ~NotificationLog() {
    CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), this);
  }
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  const std::vector<Received>& received() const { return m_received; }
  bool waitFor(size_t count) {
    return RunMainUntil([&] { return m_received.size() >= count; });
  }

 private:
  static void Callback(CFNotificationCenterRef center, void* observer, CFNotificationName name,
                       const void* object, CFDictionaryRef userInfo) {
    Received received;
    received.name = Pelmora::stringFrom(name).value_or("");
    received.object = Pelmora::stringFrom(object);
    if (userInfo != nullptr) {
      CFRetain(userInfo);
      received.userInfo = Pelmora::CFShared<CFDictionaryRef>(userInfo);
    }
    CFNotificationPosterCredentials credentials{};
    if (CFNotificationCenterGetPosterCredentials(center, &credentials)) {
      received.poster = credentials.pid;
    }
    static_cast<NotificationLog*>(observer)->m_received.push_back(std::move(received));
  }

  std::vector<Received> m_received;
};

// The entries of an "AppUnresponsiveNotification" userInfo; none when it is not of that shape
// (a list of dictionaries of texts under "events").
inline std::optional<std::vector<std::map<std::string, std::string>>> EntriesOf(
    CFDictionaryRef userInfo) {
  CFTypeRef events = Pelmora::dictionaryValue(userInfo, "events");
  if (events == nullptr || CFGetTypeID(events) != CFArrayGetTypeID()) {
    return std::nullopt;
  }
  std::vector<std::map<std::string, std::string>> entries;
  const auto list = static_cast<CFArrayRef>(events);
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    auto entry = Pelmora::textDictionary(CFArrayGetValueAtIndex(list, i));
    if (!entry) {
      return std::nullopt;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace skimbel::testing
