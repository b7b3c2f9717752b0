#include "tlmUserSessionMonitorHost/tlmUserSessionMonitorHostMacos.h"

#include <sys/file.h>
#include <unistd.h>

#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry::userSessionMonitorHost::macos {

TlmUserSessionMonitorHostMacos::~TlmUserSessionMonitorHostMacos() {
  std::shared_ptr<TlmUserSessionApp> app;
  std::shared_ptr<Dot11PropertyQuerier> querier;
  {
    std::lock_guard lock(m_mutex);
    if (m_lockFd >= 0) {
      ::close(m_lockFd);
      m_lockFd = -1;
    }
    app = std::move(m_app);
    querier = std::move(m_querier);
  }
  app.reset();
  querier.reset();
  // The client's callbacks reach this object: they end before any member goes.
  ReleaseConnectionClient();
}

void TlmUserSessionMonitorHostMacos::SetLockFilePathForTesting(std::string path) {
  std::lock_guard lock(m_mutex);
  m_lockFilePath = std::move(path);
}

std::shared_ptr<TlmUserSessionApp> TlmUserSessionMonitorHostMacos::GetApp() const {
  std::lock_guard lock(m_mutex);
  return m_app;
}

TlmStatus TlmUserSessionMonitorHostMacos::Init(const quelt::PlatformString& configDir,
                                               bool testMode) {
  const TlmStatus status = TlmUserSessionMonitorHost::Init(configDir, testMode);
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(UserSessionHostDiag::s_logger,
                    "Failed to init user session monitor for error {}", status);
    return status;
  }
  std::lock_guard lock(m_mutex);
  if (!LockFile()) {
    QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Failed to lock the lock file.");
    return static_cast<TlmStatus>(-1);
  }
  m_app = std::make_shared<TlmUserSessionApp>(m_connectionClient);
  m_querier = std::make_shared<Dot11PropertyQuerier>(m_connectionClient);
  QUELT_LOG_INFO(UserSessionHostDiag::s_logger, "User session monitor has been initialized");
  return TlmStatus::Success;
}

bool TlmUserSessionMonitorHostMacos::LockFile() {
  if (m_lockFilePath.empty()) {
    m_lockFilePath = LockFilePath();
  }
  auto locked = userSessionMonitorHost::LockFile(m_lockFilePath);
  if (!locked) {
    switch (locked.error()) {
      case LockFailure::Open:
        QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Failed to open lock file.");
        break;
      case LockFailure::Held:
        QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Another instance is already running.");
        break;
      case LockFailure::Lock:
        QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Failed to lock file.");
        break;
    }
    return false;
  }
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
  }
  m_lockFd = *locked;
  QUELT_LOG_DEBUG(UserSessionHostDiag::s_logger, "Process has locked the lock file.");
  return true;
}

void TlmUserSessionMonitorHostMacos::UnlockFile() {
  if (m_lockFd >= 0) {
    ::flock(m_lockFd, LOCK_UN);
  }
}

TlmStatus TlmUserSessionMonitorHostMacos::StartRunning() {
  std::shared_ptr<TlmUserSessionApp> app;
  {
    std::lock_guard lock(m_mutex);
    if (!m_app) {
      QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "userSessionApp is nullptr.");
      return TlmStatus::Unexpected;
    }
    if (!m_connectionClient) {
      QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "connectionClient is nullptr.");
      return TlmStatus::Unexpected;
    }
    if (!m_querier) {
      QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "dot11PropertyQuerier is nullptr.");
      return TlmStatus::Unexpected;
    }
    m_running = true;
    app = m_app;
  }
  (void)app->Run();
  std::lock_guard lock(m_mutex);
  m_running = false;
  UnlockFile();
  return TlmStatus::Success;
}

TlmStatus TlmUserSessionMonitorHostMacos::StopRunning() {
  std::lock_guard lock(m_mutex);
  if (m_running) {
    m_running = false;
    if (m_app) {
      m_app->Exit();
    }
  }
  return TlmStatus::Success;
}

void TlmUserSessionMonitorHostMacos::OnIpcEvent(std::shared_ptr<TlmMsg> msg) {
  if (!msg || msg->GetOpCode() != TlmOpCode::TlmToMonitorReq) {
    return;
  }
  std::lock_guard lock(m_mutex);
  if (!m_running) {
    return;
  }
  if (m_querier) {
    m_querier->ProcessQueryCommand(msg);
  }
  if (m_app) {
    m_app->ProcessQueryCommand(msg);
  }
}

}  // namespace telemetry::userSessionMonitorHost::macos
