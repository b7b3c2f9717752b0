#include "trackers/osUpdateTracker/osUpdateTracker.h"

#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/osUpdateTracker/osUpdateTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> OSUpdateTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::OSUpdateTracker");

std::shared_ptr<OSUpdateTracker> OSUpdateTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<TransactionController> transactionController) {
  auto monitor = macos::NativeLibMonitor::GetInstance(loggers);
  return std::make_shared<macos::OSUpdateTrackerMacos>(
      name, std::move(storage), std::move(loggers), std::move(systemInfo),
      std::move(transactionController), std::move(monitor));
}

OSUpdateTracker::OSUpdateTracker(const quelt::PlatformString& name,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                 std::shared_ptr<SystemInfo> systemInfo,
                                 std::shared_ptr<TransactionController> transactionController)
    : Tracker(name, OSUpdateTrackerDiag::s_logger),
      m_transactionController(std::move(transactionController)),
      m_systemInfo(std::move(systemInfo)),
      m_loggers(std::move(loggers)) {
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
}

OSUpdateTracker::~OSUpdateTracker() {
  QUELT_LOG_DEBUG(m_logger, "Destroyed");
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& OSUpdateTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

}  // namespace telemetry
