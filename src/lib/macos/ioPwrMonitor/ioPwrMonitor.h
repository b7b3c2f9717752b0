// The power monitor: the system's sleep and wake notifications from the root power domain,
// published as sleep and wake events with the wall-clock time the transition began and the time
// it took.
//
// Contract:
//  1. One instance per process through GetInstance; the first call's logger group is used.
//     (Tests construct their own with an executor and a ready wait of their choosing.)
//  2. Start (Stopped -> Starting -> Started) submits a worker to the executor that registers for
//     the system's power notifications and parks in a run loop of its own. Start waits up to the
//     ready wait (5 seconds) for the worker: 0 once it listens; 1 when the registration failed
//     (at once) or the worker did not report in time, and the monitor is Stopped again: a worker
//     that comes later finds the start abandoned and leaves without registering or parking (the
//     next Start, or the destruction, waits for it to have left). 2 in any state but Stopped.
//  3. Stop (Started -> Stopping -> Stopped): ends the worker's run loop, waits for the worker and
//     releases the registration, the notification port and the run loop. 2 unless Started.
//     Destroying a started monitor stops it first.
//  4. Notifications arrive on the worker, one at a time, with the monitor's mutex held. Every
//     message that the system waits for (can-sleep, will-sleep, will-not-sleep) is
//     acknowledged, in every state, so that the monitor never holds the machine's sleep up; the
//     started state alone records and publishes. Will-sleep is acknowledged after its
//     subscribers have returned.
//  5. Sleep event: time = when can-sleep arrived (now when none was recorded), duration = the
//     monotonic time since then in microseconds (0 without it). Wake event: time = when
//     will-power-on arrived (now minus the duration when none), duration the monotonic time
//     since (0 without it). Each is logged ("Publishing Sleep({}, {})", "Publishing Wake({}, {})")
//     and emitted once.
//  6. Subscribers run on the worker with the monitor's mutex held: they must not call Start or
//     Stop, and must return promptly. Subscribe takes no lock of the monitor; resetting the
//     connection unsubscribes (waiting for a running handler).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "base/uniqueAny.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"

namespace telemetry::macos {

enum class IOPwrEventType : uint32_t {
  Sleep = 1,
  Wake = 2,
};

struct IOPwrEvent {
  uint32_t type = 0;  // IOPwrEventType
  TlmTimePoint time{};
  std::chrono::microseconds duration{0};
};

enum class IOPwrMonitorState : uint32_t {
  Starting = 0,
  Started = 1,
  Stopping = 2,
  Stopped = 3,
};

class IOPwrMonitor : public std::enable_shared_from_this<IOPwrMonitor> {
 public:
  using Handler = std::function<void(const IOPwrEvent&)>;

  static constexpr const char* kLoggerName = "telemetry::macos::IOPwrMonitor";
  static constexpr std::chrono::milliseconds kReadyWait{5000};

  static std::shared_ptr<IOPwrMonitor> GetInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // An empty executor means the daemon's shared one.
  explicit IOPwrMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                        std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr,
                        std::chrono::milliseconds readyWait = kReadyWait);
  virtual ~IOPwrMonitor();
  IOPwrMonitor(const IOPwrMonitor&) = delete;
  IOPwrMonitor& operator=(const IOPwrMonitor&) = delete;

  TlmStatus Start();
  TlmStatus Stop();
  virtual quelt::SignalConnection Subscribe(Handler handler);

  // Emits one event of the message's kind (will-sleep: sleep; has-powered-on: wake).
  void Publish(uint32_t messageType, TlmTimePoint time, std::chrono::microseconds duration) const;
  // One power notification, on the worker.
  void IOPwrCallback(uint32_t messageType, void* messageArgument);

  IOPwrMonitorState GetState();

 private:
  struct ServicePolicy {
    static kern_return_t Close(io_connect_t port) { return IOServiceClose(port); }
  };
  struct NotifierPolicy {
    static IOReturn Deregister(io_object_t* notifier) {
      return IODeregisterForSystemPower(notifier);
    }
  };
  struct PortPolicy {
    static int Destroy(IONotificationPortRef port) {
      IONotificationPortDestroy(port);
      return 0;
    }
  };
  struct RunLoopPolicy {
    static int Release(CFRunLoopRef loop) {
      CFRelease(loop);
      return 0;
    }
  };
  using UniqueRootPort = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
      io_connect_t, decltype(&ServicePolicy::Close), &ServicePolicy::Close>>>;
  using UniqueNotifier = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
      io_object_t*, decltype(&NotifierPolicy::Deregister), &NotifierPolicy::Deregister>>>;
  using UniquePort = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
      IONotificationPortRef, decltype(&PortPolicy::Destroy), &PortPolicy::Destroy>>>;
  using UniqueRunLoop = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
      CFRunLoopRef, decltype(&RunLoopPolicy::Release), &RunLoopPolicy::Release>>>;

  static void PowerCallback(void* refCon, io_service_t service, uint32_t messageType,
                            void* messageArgument);
  // The worker's body; `generation` names the start that submitted it.
  void StartProcessingNotifs(uint64_t generation);
  // Ends the worker and releases what it registered; `lock` holds m_mutex on entry and exit.
  void StopProcessingNotifs(std::unique_lock<std::mutex>& lock);
  void Acknowledge(void* messageArgument);
  void PublishSleep();
  void PublishWake();

  quelt::log::GroupMember m_log;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  const std::chrono::milliseconds m_readyWait;
  quelt::Signal<const IOPwrEvent&> m_signal;

  std::mutex m_mutex;
  IOPwrMonitorState m_state = IOPwrMonitorState::Stopped;  // guarded by m_mutex
  // Everything below is guarded by m_mutex.
  uint64_t m_generation = 0;  // counts the starts
  UniqueRootPort m_rootPowerPort;
  UniqueNotifier m_notifierRegistration;
  UniquePort m_notificationPort;
  io_object_t m_notifier = IO_OBJECT_NULL;
  UniqueRunLoop m_runLoop;
  quelt::task::WorkTask<void()> m_worker;
  bool m_ready = false;
  bool m_failed = false;
  std::condition_variable m_readyCondition;
  std::chrono::system_clock::time_point m_sleepStartWall{};
  std::chrono::steady_clock::time_point m_sleepStartSteady{};
  std::chrono::system_clock::time_point m_wakeStartWall{};
  std::chrono::steady_clock::time_point m_wakeStartSteady{};
};

}  // namespace telemetry::macos
