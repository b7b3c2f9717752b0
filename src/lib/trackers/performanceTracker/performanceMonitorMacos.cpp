#include "trackers/performanceTracker/performanceMonitorMacos.h"

#include <mutex>
#include <utility>

#include "trackers/performanceTracker/performanceTrackerConfig.h"
#include "trackers/performanceTracker/performanceTrackerDiag.h"

namespace telemetry::macos {

namespace {

namespace config = performanceTrackerConfig;

const std::shared_ptr<quelt::log::Logger>& Log() {
  return PerformanceTrackerDiag::s_logger;
}

// Lives until the process ends: the native module's queue may still name it.
std::atomic<std::shared_ptr<PerformanceMonitorMacos>*> s_instance{nullptr};
std::once_flag s_once;

}  // namespace

std::shared_ptr<PerformanceMonitorMacos> PerformanceMonitorMacos::GetInstance(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggers) {
  std::call_once(s_once, [&] {
    s_instance = new std::shared_ptr<PerformanceMonitorMacos>(
        std::make_shared<PerformanceMonitorMacos>(settings, loggers));
  });
  return *s_instance.load();
}

PerformanceMonitorMacos::PerformanceMonitorMacos(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggers, std::shared_ptr<NativeLib> nativeLib)
    : m_nativeLib(nativeLib ? std::move(nativeLib) : LinkedNativeLib()) {
  if (loggers) {
    loggers->AddLogger(Log());
  }
  m_options = quelt::config::CreateOptionStorage(settings, "PerformanceTrackerOptions", {});
  m_options->Define(config::SamplingInterval);
  m_options->Define(config::PublishInterval);
  m_samplingInterval = m_options->ReadValue(config::SamplingInterval);
  m_publishInterval = m_options->ReadValue(config::PublishInterval);
}

PerformanceMonitorMacos::~PerformanceMonitorMacos() = default;

TlmStatus PerformanceMonitorMacos::Start() {
  QUELT_LOG_INFO(Log(), "Start PerformanceMonitorMacos...");
  if (m_started) {
    QUELT_LOG_INFO(Log(), "PerformanceMonitorMacos has already started.");
    return TlmStatus::InvalidState;
  }
  m_nativeLib->RegisterResourceConsumerEvents(&OnResourcesConsumerEventCallback,
                                              static_cast<uint32_t>(m_samplingInterval),
                                              static_cast<uint32_t>(m_publishInterval));
  m_started.exchange(true);
  QUELT_LOG_INFO(Log(), "Started PerformanceMonitorMacos.");
  return TlmStatus::Success;
}

TlmStatus PerformanceMonitorMacos::Stop() {
  QUELT_LOG_INFO(Log(), "Stop PerformanceMonitorMacos...");
  if (!m_started) {
    QUELT_LOG_INFO(Log(), "PerformanceMonitorMacos has already stopped.");
    return TlmStatus::InvalidState;
  }
  m_nativeLib->UnregisterResourceConsumerEvents();
  m_started.exchange(false);
  QUELT_LOG_INFO(Log(), "Stopped PerformanceMonitorMacos.");
  return TlmStatus::Success;
}

quelt::SignalConnection PerformanceMonitorMacos::SubscribeProcessPerfEvent(Handler handler) {
  QUELT_LOG_INFO(Log(), "Subscribe process performance event.");
  return m_signal.Connect(std::move(handler));
}

void PerformanceMonitorMacos::OnResourcesConsumerEventCallback(resource_consumer_event_t* record) {
  std::shared_ptr<PerformanceMonitorMacos>* instance = s_instance.load();
  if (instance != nullptr && *instance) {
    (*instance)->HandleResourceConsumerEvent(record);
  }
}

void PerformanceMonitorMacos::HandleResourceConsumerEvent(resource_consumer_event_t* record) const {
  if (!m_started) {
    QUELT_LOG_ERROR(Log(), "PerformanceMonitorMacos has not started.");
    return;
  }
  QUELT_LOG_DEBUG(Log(), "Publish process performance event callback.");
  m_signal.Emit(record);
}

}  // namespace telemetry::macos
