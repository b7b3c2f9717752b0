// The watcher of the local disablement switch of the analytics feature.
//
// The switch is the top-level key "Disabled" of the local feature settings ("vasq.ini"); an
// administrator sets it with the command-line tool. The monitor keeps its current value
// (true = disabled) and tells its subscribers of every change.
//
// Contract:
//  1. States: 0 stopped, 1 started, 2 stopping, 3 starting. `Start` only from 0 and `Stop`
//     only from 1, otherwise 2 "InvalidState" and nothing changes; a stopped monitor can be
//     started again.
//  2. The switch is read at construction and again at every `Start`; a value read at `Start`
//     that differs from the current one is notified. While started, a change of the key that
//     the settings storage reports is re-read and notified when the value differs.
//  3. A missing key, a failed read and a value that is neither a boolean, a number nor one of
//     the texts "true", "yes", "1", "false", "no", "0" (any letter case) count as "not
//     disabled". Without a settings storage the monitor reports "not disabled" for good.
//  4. Subscribers are called synchronously on the thread that read the change (the settings
//     storage's event thread, or the thread calling `Start`), never under the monitor's lock.
//     A subscriber never sees an older value after a newer one; a change that a newer one
//     overtakes before it is delivered is skipped.
//  5. Lock order: a caller may hold its own lock while it calls `Start`, `Stop` or
//     `GetDisablement`, but then its subscriber callback must not take that lock
//     (it would be notified on the same thread); `Stop` waits for a running callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class DisablementMonitor {
 public:
  using Callback = std::function<void(bool disabled)>;

  enum State : uint32_t { Stopped = 0, Started = 1, Stopping = 2, Starting = 3 };

  // The platform's monitor on `localSettings`; `policySettings` is not used on this platform.
  static std::shared_ptr<DisablementMonitor> CreateInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      const std::shared_ptr<quelt::config::Storage>& policySettings,
      const std::shared_ptr<quelt::config::Storage>& localSettings);

  virtual ~DisablementMonitor() = default;
  DisablementMonitor(const DisablementMonitor&) = delete;
  DisablementMonitor& operator=(const DisablementMonitor&) = delete;

  virtual TlmStatus Start() = 0;
  virtual TlmStatus Stop() = 0;

  quelt::SignalConnection Subscribe(const Callback& callback);
  bool GetDisablement() const;
  // Logs the change and calls every subscriber on this thread.
  void NotifySubscribers(bool disabled) const;

  // The logger "telemetry::DisablementMonitor".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 protected:
  explicit DisablementMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // Notifies the change numbered `sequence` (numbered under m_mutex, which the caller no
  // longer holds) unless a later change was notified already, so that subscribers never see
  // an older value after a newer one.
  void NotifyInOrder(bool disabled, uint64_t sequence);

  mutable std::mutex m_mutex;
  uint32_t m_state = Stopped;   // guarded by m_mutex
  bool m_currentValue = false;  // guarded by m_mutex
  uint64_t m_changes = 0;       // guarded by m_mutex: numbers the changes to notify
  quelt::Signal<bool> m_signal;

 private:
  std::mutex m_notifyMutex;  // never held while m_mutex is taken
  uint64_t m_notified = 0;   // guarded by m_notifyMutex
};
}  // namespace telemetry
