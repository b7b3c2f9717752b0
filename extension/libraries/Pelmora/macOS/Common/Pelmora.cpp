// The C interface's own functions: the run loop for an outside host, the console-user switch,
// the log bridge and the one-shot getters. Each source's register and unregister pair lives in
// the source's folder and follows entryPoint.h.
#include "Common/Pelmora.h"

#include <CoreFoundation/CoreFoundation.h>

#include <mutex>
#include <optional>
#include <string>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/deviceEventUtils.h"
#include "Common/entryPoint.h"
#include "Common/osInfo.h"
#include "Common/systemQueries.h"

namespace {

// The run loop of the thread inside initMainLoop. A stop request is kept until that loop has
// seen it, so an exitMainLoop that comes before the first slice has begun still ends the call.
struct MainLoop {
  std::mutex mutex;
  bool inside = false;          // a thread is inside initMainLoop
  bool exitRequested = false;   // exitMainLoop came while it was
  CFRunLoopRef runLoop = nullptr;
  CFRunLoopSourceRef wake = nullptr;
};

MainLoop& TheMainLoop() {
  static MainLoop* loop = new MainLoop();
  return *loop;
}

// Performed on the loop's thread when exitMainLoop signals: ends the slice in progress.
void StopCurrentLoop(void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }

constexpr CFTimeInterval kSliceSeconds = 30;

}  // namespace

PELMORA_API void initMainLoop(void) {
  MainLoop& loop = TheMainLoop();
  {
    std::lock_guard lock(loop.mutex);
    if (loop.inside) {
      Pelmora::Logger::logError("::initMainLoop: the main loop already runs on another thread.");
      return;
    }
    loop.inside = true;
    loop.exitRequested = false;
  }
  Pelmora::Logger::logDebug("::initMainLoop");

  CFRunLoopSourceRef wake = nullptr;
  if (Pelmora::system::loadApplicationFramework()) {
    CFRunLoopSourceContext context{};
    context.perform = StopCurrentLoop;
    wake = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  }
  if (wake == nullptr) {
    std::lock_guard lock(loop.mutex);
    loop.inside = false;
    return;
  }
  CFRunLoopRef runLoop = CFRunLoopGetCurrent();
  // Also keeps the loop from finding nothing to run and returning at once.
  CFRunLoopAddSource(runLoop, wake, kCFRunLoopDefaultMode);
  {
    std::lock_guard lock(loop.mutex);
    loop.runLoop = runLoop;
    loop.wake = wake;
    if (loop.exitRequested) {
      CFRunLoopSourceSignal(wake);
    }
  }
  for (;;) {
    {
      std::lock_guard lock(loop.mutex);
      if (loop.exitRequested) {
        break;
      }
    }
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, kSliceSeconds, false);
  }
  {
    std::lock_guard lock(loop.mutex);
    loop.runLoop = nullptr;
    loop.wake = nullptr;
    loop.inside = false;
  }
  CFRunLoopRemoveSource(runLoop, wake, kCFRunLoopDefaultMode);
  CFRunLoopSourceInvalidate(wake);
  CFRelease(wake);
}

PELMORA_API void exitMainLoop(void) {
  Pelmora::Logger::logDebug("::exitMainLoop");
  MainLoop& loop = TheMainLoop();
  std::lock_guard lock(loop.mutex);
  if (!loop.inside) {
    return;
  }
  loop.exitRequested = true;
  if (loop.wake != nullptr) {
    CFRunLoopSourceSignal(loop.wake);
    CFRunLoopWakeUp(loop.runLoop);
  }
}

PELMORA_API void userSwitched(const char* userName) {
  if (userName != nullptr && !Pelmora::isValidUtf8(userName)) {
    Pelmora::Logger::logError("userSwitched: the user name is not valid UTF-8; it is ignored.");
    return;
  }
  Pelmora::entry::ConsoleUser::switchTo(userName == nullptr
                                            ? std::nullopt
                                            : std::optional<std::string>(userName));
}

PELMORA_API void registerLogsCollectorCallback(logs_collector_t collector) {
  if (collector == nullptr) {
    Pelmora::Logger::shared().unregisterLogsCollector();
    return;
  }
  Pelmora::Logger::shared().registerLogs(collector);
}

PELMORA_API void unregisterLogsCollectorCallback(void) {
  Pelmora::Logger::shared().unregisterLogsCollector();
}

PELMORA_API void nativeLog(uint32_t level, const char* subsystem, const char* category,
                           const char* message) {
  if (subsystem == nullptr || category == nullptr || message == nullptr ||
      !Pelmora::isValidUtf8(subsystem) || !Pelmora::isValidUtf8(category) ||
      !Pelmora::isValidUtf8(message)) {
    return;
  }
  Pelmora::Logger::shared().logNative(level, subsystem, category, message);
}

PELMORA_API bool getOSInfo(os_info_t* info) {
  Pelmora::Logger::logDebug("::getOSInfo");
  if (info == nullptr) {
    return false;
  }
  return Pelmora::OSInfoGenerator().getOSInfo(info);
}

PELMORA_API bool getDeviceInfo(device_info_t* info) {
  Pelmora::Logger::logDebug("::getDeviceInfo");
  if (info == nullptr) {
    return false;
  }
  return Pelmora::DeviceInfoGenerator().getDeviceInfo(info);
}

PELMORA_API bool getBootTime(uint64_t* result) {
  Pelmora::Logger::logDebug("::getBootTime");
  if (result == nullptr) {
    return false;
  }
  return Pelmora::DeviceEventUtils::getBootTime(result);
}

PELMORA_API bool getShutdownTime(uint64_t* result) {
  Pelmora::Logger::logDebug("::getShutdownTime");
  if (result == nullptr) {
    return false;
  }
  return Pelmora::DeviceEventUtils::getShutdownTime(result);
}
