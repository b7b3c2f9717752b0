// A test's native module: the calls the native-module monitor makes, recorded in order, with
// the callbacks it handed over, so that a test can deliver records through them; and a monitor
// that those callbacks reach while it is installed. For tests only (header only).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "macos/nativeLibMonitor/nativeLib.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"

namespace telemetry::testing {

using macos::NativeLib;
using macos::NativeLibMonitor;

// The calls, as texts: "register app crash <folder> <interval>", "unregister process", ...
class RecordingLib : public NativeLib {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
  }

  // The kinds ("process", "app crash", ...) whose sources do not start: their register calls
  // are recorded and answer false.
  void Refuse(const std::string& kind) {
    std::lock_guard lock(m_mutex);
    m_refused.insert(kind);
  }
  void Accept(const std::string& kind) {
    std::lock_guard lock(m_mutex);
    m_refused.erase(kind);
  }

  // Runs inside the next unregister call of the process source.
  std::function<void()> duringProcessUnregister;
  // Runs inside every register call of the process source, before it returns.
  std::function<void()> duringProcessRegister;

  user_events_callback_t user = nullptr;
  process_events_callback_t process = nullptr;
  app_change_events_callback_t appChange = nullptr;
  app_crash_events_callback_t appCrash = nullptr;
  app_hang_events_callback_t appHang = nullptr;
  app_unresponsive_events_callback_t appUnresponsive = nullptr;
  system_update_events_callback_t osUpdate = nullptr;
  system_crash_events_callback_t systemCrash = nullptr;
  service_events_callback_t service = nullptr;
  resource_consumer_events_callback_t resourceConsumer = nullptr;

  bool RegisterUserEvents(user_events_callback_t callback) override {
    user = callback;
    Record("register user");
    return Starts("user");
  }
  void UnregisterUserEvents() override { Record("unregister user"); }
  bool RegisterProcessEvents(process_events_callback_t callback) override {
    process = callback;
    Record("register process");
    if (duringProcessRegister) {
      duringProcessRegister();
    }
    return Starts("process");
  }
  void UnregisterProcessEvents() override {
    if (auto during = std::exchange(duringProcessUnregister, nullptr)) {
      during();
    }
    Record("unregister process");
  }
  bool RegisterAppUnresponsiveEvents(app_unresponsive_events_callback_t callback,
                                     uint32_t interval) override {
    appUnresponsive = callback;
    Record("register app unresponsive", nullptr, interval);
    return Starts("app unresponsive");
  }
  void UnregisterAppUnresponsiveEvents() override { Record("unregister app unresponsive"); }
// The sources that scan a cache folder every interval all record alike.
#define TLM_RECORD_SCAN_SOURCE(Kind, slot, text)                                              \
  bool Register##Kind##Events(decltype(slot) callback, const char* folder, uint32_t interval) \
      override {                                                                              \
    slot = callback;                                                                          \
    Record("register " text, folder, interval);                                               \
    return Starts(text);                                                                      \
  }                                                                                           \
  void Unregister##Kind##Events() override {                                                  \
    Record("unregister " text);                                                               \
  }

  TLM_RECORD_SCAN_SOURCE(AppChange, appChange, "app change")
  TLM_RECORD_SCAN_SOURCE(AppCrash, appCrash, "app crash")
  TLM_RECORD_SCAN_SOURCE(AppHang, appHang, "app hang")
  TLM_RECORD_SCAN_SOURCE(SystemUpdate, osUpdate, "os update")
  TLM_RECORD_SCAN_SOURCE(SystemCrash, systemCrash, "system crash")
  TLM_RECORD_SCAN_SOURCE(Service, service, "service")
#undef TLM_RECORD_SCAN_SOURCE

  bool RegisterResourceConsumerEvents(resource_consumer_events_callback_t callback,
                                      uint32_t snapshotInterval, uint32_t reportInterval) override {
    resourceConsumer = callback;
    Record("register resource consumer " + std::to_string(snapshotInterval), nullptr,
           reportInterval);
    return Starts("resource consumer");
  }
  void UnregisterResourceConsumerEvents() override {
    Record("unregister resource consumer");
  }
  // Kept apart from the calls: every installed monitor registers its collector.
  void RegisterLogsCollector(logs_collector_t collector) override {
    logsCollector.store(collector);
    collector(1, "com.kv7.libPelmora.dylib", "Successfully registered logs collector.");
  }
  void UnregisterLogsCollector() override { logsCollector.store(nullptr); }
  std::atomic<logs_collector_t> logsCollector{nullptr};

 private:
  bool Starts(const std::string& kind) {
    std::lock_guard lock(m_mutex);
    return m_refused.count(kind) == 0;
  }
  void Record(std::string call, const char* folder = nullptr, uint32_t interval = 0) {
    if (folder != nullptr) {
      call += std::string(" ") + folder;
    }
    if (interval != 0) {
      call += " " + std::to_string(interval);
    }
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }

  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::set<std::string> m_refused;
};

// A monitor that the native callbacks reach from Install until Install(nullptr). Keep a
// reference of your own: the installed one is dropped on the thread that replaces it.
class InstalledMonitor : public NativeLibMonitor {
 public:
  using NativeLibMonitor::NativeLibMonitor;
  static void Install(std::shared_ptr<NativeLibMonitor> monitor) {
    InstallInstance(std::move(monitor));
  }
};

}  // namespace telemetry::testing
