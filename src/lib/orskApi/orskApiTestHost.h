// A test's host of the C interface: callbacks and a log function that record what they see.
//
// A `TestHost` is given to the library as user data. Its callbacks run on the library's
// threads and take its mutex; the test reads through the locked accessors or waits (bounded by
// `kTestWait`) for a condition on the recorded lists. Events are recorded as text:
// "<tracker>/<event>/<properties JSON>" for data events, "<tracker>/<type number>" for the
// markers and events without properties; every event handle is given back in the callback.
// Uses nothing but the C header, so hosts of the shared library can use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orskApi/orskApi.h"

namespace telemetry::testing {

inline constexpr auto kTestWait = std::chrono::seconds(10);

struct TestHost {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::vector<std::pair<TlmHandle, TlmStatus>> closes;
  // Run by the close callback, before it records, when set.
  std::function<void(TlmHandle)> onClose;

  // Waits until `predicate` (run under the lock) holds; false when the wait ran out.
  template <class Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kTestWait, predicate);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::pair<TlmHandle, TlmStatus>> Closes() {
    std::lock_guard lock(mutex);
    return closes;
  }
  size_t CloseCount() {
    std::lock_guard lock(mutex);
    return closes.size();
  }
  size_t LineCount() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static void Log(void* userData, const char* line) {
    auto* host = static_cast<TestHost*>(userData);
    std::lock_guard lock(host->mutex);
    host->lines.emplace_back(line);
  }
  static void OnClose(void* userData, TlmHandle handle, TlmStatus status) {
    auto* host = static_cast<TestHost*>(userData);
    if (host->onClose) {
      host->onClose(handle);
    }
    std::lock_guard lock(host->mutex);
    host->closes.emplace_back(handle, status);
    host->changed.notify_all();
  }
  static void OnEvent(void* userData, TlmHandle event) {
    auto* host = static_cast<TestHost*>(userData);
    const char* tracker = nullptr;
    const char* name = "";
    TlmEventType type{};
    const TlmChar8* json = nullptr;
    uint32_t length = 0;
    TlmGetEventTrackerName(event, &tracker);
    TlmGetEventType(event, &type);
    std::string text = std::string(tracker ? tracker : "") + "/";
    if (TlmGetEventName(event, &name) == TlmStatus::Success &&
        TlmGetEventPropertiesAsJson(event, &json, &length) == TlmStatus::Success) {
      text += std::string(name) + "/" + std::string(reinterpret_cast<const char*>(json), length);
    } else {
      text += std::to_string(static_cast<int>(type));
    }
    TlmCloseHandle(event);
    std::lock_guard lock(host->mutex);
    host->events.push_back(text);
    host->changed.notify_all();
  }
  static void OnToken(void*, TlmHandle) {}
  static void OnStatus(void*, TlmHandle, ForwarderStatus) {}
};

}  // namespace telemetry::testing
