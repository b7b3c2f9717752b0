// The disablement monitor of this platform, on the local feature settings storage.
// See "disablementMonitor/disablementMonitor.h" for the contract.
#pragma once

#include "disablementMonitor/disablementMonitor.h"

namespace telemetry {

namespace macos {

class DisablementMonitorMacos final : public DisablementMonitor {
 public:
  using Lock = std::unique_lock<std::mutex>;

  DisablementMonitorMacos(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                          std::shared_ptr<quelt::config::Storage> localSettings);
  ~DisablementMonitorMacos() override;

  TlmStatus Start() override;
  TlmStatus Stop() override;

  // Reads the switch into the loaded value; call with the lock held.
  void LoadLocalSetting();
  // Re-reads the switch while started (or always with `force`) and notifies a changed value
  // (any value with `force`) with the lock released.
  void RefreshDisablement(Lock& lock, bool force);

 private:
  const std::shared_ptr<quelt::config::Storage> m_storage;
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;  // guarded by m_mutex
  quelt::SignalConnection m_watchConnection;                 // guarded by m_mutex
  bool m_loadedValue = false;                                // guarded by m_mutex
};

}  // namespace macos

}  // namespace telemetry
