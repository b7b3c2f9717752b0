// The owner of the console, from the dynamic store.
#include <SystemConfiguration/SystemConfiguration.h>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "macos/utils/userUtils.h"

namespace telemetry::macos {

quelt::PlatformString UserUtils::ConsoleUserName() {
  CFRef<SCDynamicStoreRef> store(
      SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("com.kv7.kv7orsk.userutils"), nullptr,
                           nullptr));
  if (!store) {
    return {};
  }
  CFRef<CFStringRef> user(SCDynamicStoreCopyConsoleUser(store.Get(), nullptr, nullptr));
  if (!user || CFEqual(user.Get(), CFSTR("loginwindow"))) {
    return {};
  }
  return GetStringFromCFString(user.Get());
}

}  // namespace telemetry::macos
