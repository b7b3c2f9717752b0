// Test doubles of trackers and forwarders, shared by the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/forwarder.h"
#include "tracker/tracker.h"

namespace telemetry::testing {

using quelt::PlatformString;

// "Device": a snapshot entity with two API versions and one analytics version.
class DeviceData : public EventDataImpl<DeviceData> {
 public:
  DeviceData(PlatformString name, uint32_t pid) : m_name(std::move(name)), m_pid(pid) {}

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  EventKeyType GetKeyType(unsigned, PropertiesDescType) const override {
    return EventKeyType::Text;
  }
  EventKey GetKey(unsigned, PropertiesDescType) const override { return EventKey(m_name); }

  PlatformString m_name;
  uint32_t m_pid;
  std::optional<PlatformString> m_path;
  std::vector<PlatformString> m_tags;
};

// "Launch": a plain event with one API version and no analytics table.
class LaunchData : public EventDataImpl<LaunchData> {
 public:
  explicit LaunchData(PlatformString app) : m_app(std::move(app)) {}

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  PlatformString m_app;
};

// A class that no descriptor names.
class StrayData : public EventDataImpl<StrayData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

inline const PropertyTable DeviceData::s_apiPropertyDescs =
    PropertyVersions(2, {
                            Property<&DeviceData::m_name>("name"),
                            Property<&DeviceData::m_path>("path"),
                            Property<&DeviceData::m_pid>("pid"),
                            Property<&DeviceData::m_tags>("tags"),
                            Property<&DeviceData::m_eventStatus>("event_status").Since(2),
                        });
inline const PropertyTable DeviceData::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&DeviceData::m_name>("name").Quorv(10)});
inline const PropertyTable LaunchData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&LaunchData::m_app>("app")});
inline const PropertyTable LaunchData::s_quorvPropertyDescs;
inline const PropertyTable StrayData::s_apiPropertyDescs;
inline const PropertyTable StrayData::s_quorvPropertyDescs;

// A tracker of "Device" and "Launch" whose state is a list of devices.
class FakeTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<DeviceData>("Device", EventKind::SnapshotEntity, "devices"),
      MakeEventDescriptor<LaunchData>("Launch", EventKind::Event, "apps", 2),
  };

  explicit FakeTracker(PlatformString name = "FakeTracker",
                       std::shared_ptr<quelt::log::Logger> logger = nullptr)
      : Tracker(std::move(name), std::move(logger)) {}

  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return m_initStatus; }
  TlmStatus OnStart() override {
    ++m_starts;
    return m_startStatus;
  }
  void OnStop(Lock& lock) override {
    EXPECT_TRUE(lock.owns_lock());
    ++m_stops;
  }
  TlmStatus SubscribeValidate(const Forwarder::EventSubcription& subscription,
                              SubscribeOrigin) override {
    return subscription.m_config == "refuse" ? TlmStatus::InvalidParam : TlmStatus::Success;
  }
  void OnSubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList& subscriptions,
                            StateList& state) override {
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    m_requests.push_back(subscriptions);
    for (const auto& name : m_devices) {
      state.push_back(MakeEventData<DeviceData>(name, 1));
    }
  }
  void OnUnsubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&,
                              StateList& state) override {
    for (const auto& name : m_devices) {
      state.push_back(MakeEventData<DeviceData>(name, 1));
    }
  }

  // The requests that reached `OnSubscribeForwarder`, in order.
  std::vector<EventSubcriptionList> Requests() {
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests;
  }

  TlmStatus m_initStatus = TlmStatus::Success;
  TlmStatus m_startStatus = TlmStatus::Success;
  std::atomic<int> m_starts{0};
  std::atomic<int> m_stops{0};
  std::vector<PlatformString> m_devices = {"disk0", "disk1"};

 private:
  std::mutex m_requestsMutex;
  std::vector<EventSubcriptionList> m_requests;
};

// What a forwarder received, in one line per event: "SubscribeStart", "StateSync Device v1",
// "Delta Launch v1 Api".
struct Received {
  std::shared_ptr<TrackerEvent> m_event;
  std::string m_text;
};

class FakeForwarder : public Forwarder {
 public:
  FakeForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                UnsubscribeCallback unsubscribe, PlatformString name,
                std::shared_ptr<quelt::log::Logger> logger = nullptr)
      : Forwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe),
                  std::move(name), std::move(logger)) {}

  TlmStatus OnStart() override { return m_startStatus; }
  TlmStatus OnStop(Lock&) override {
    m_tableAtStop = m_subscriptions.size();
    ++m_stops;
    return TlmStatus::Success;
  }
  void OnEvent(std::shared_ptr<TrackerEvent> event) override {
    EXPECT_TRUE(m_mutex.IsHeldByCurrentThread());
    std::string text = fmt::format("{}", event->GetEventType());
    if (event->IsDataEvent()) {
      text += fmt::format(" {} v{} {}", event->GetEventName(), event->GetVersion(),
                          event->GetPropertiesDescType());
    }
    std::lock_guard<std::mutex> lock(m_receivedMutex);
    m_received.push_back({std::move(event), std::move(text)});
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_receivedMutex);
    std::vector<std::string> texts;
    for (const auto& r : m_received) {
      texts.push_back(r.m_text);
    }
    return texts;
  }
  std::vector<Received> TakeReceived() {
    std::lock_guard<std::mutex> lock(m_receivedMutex);
    return std::exchange(m_received, {});
  }
  void ClearReceived() { TakeReceived(); }

  // Expose the operations that subclasses call under their lock.
  TlmStatus LockedSubscribe(const SubscriptionMap& request) {
    Lock lock(m_mutex);
    return AtomicSubscribe(request);
  }
  void LockedSubscribeAll(PropertiesDescType type) {
    Lock lock(m_mutex);
    AtomicSubscribeAll(type);
  }
  void LockedResync() {
    Lock lock(m_mutex);
    AtomicQuorvResync();
  }
  void LockedConfigSubscribe(const PlatformString& tracker, const PlatformString& event,
                             const std::string& json) {
    Lock lock(m_mutex);
    ConfigSubscribeQuorv(tracker, event, json);
  }
  void ConfigUnsubscribe(const PlatformString& tracker, const PlatformString& event) {
    ConfigUnsubscribeQuorv(tracker, event);
  }
  SubscriptionMap Table() {
    Lock lock(m_mutex);
    return m_subscriptions;
  }

  TlmStatus m_startStatus = TlmStatus::Success;
  std::atomic<int> m_stops{0};
  size_t m_tableAtStop = 0;

 private:
  std::mutex m_receivedMutex;
  std::vector<Received> m_received;
};

inline Forwarder::EventSubcription Sub(const char* event, uint32_t flags, uint32_t version = 1,
                                       PropertiesDescType type = PropertiesDescType::Api,
                                       const std::string& config = "{}") {
  return Forwarder::EventSubcription(event, EventSubFlags(flags), version, type, config);
}

}  // namespace telemetry::testing

namespace telemetry::testing {

// A logger at trace level writing into a capture sink.
inline std::pair<std::shared_ptr<quelt::log::Logger>, std::shared_ptr<CaptureSink>> CaptureLogger(
    const char* name) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = quelt::log::CreateLogger(name, {sink});
  logger->SetLevel(quelt::log::Level::Trace);
  return {logger, sink};
}

}  // namespace telemetry::testing
