#include "macos/ioPwrMonitor/ioPwrMonitor.h"

#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iokit/Control.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"

namespace telemetry::macos {
namespace {

namespace iokit = platform::iokit::control;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr milliseconds kAckWait{10000};
constexpr milliseconds kPause{300};

TlmTimePoint Now() {
  return std::chrono::time_point_cast<microseconds>(system_clock::now());
}

class IOPwrMonitorTest : public ::testing::Test {
 protected:
  IOPwrMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})) {
    iokit::Reset();
  }
  ~IOPwrMonitorTest() override {
    m_connection.Reset();
    m_monitor.reset();
    EXPECT_EQ(iokit::PowerRegistrations(), 0u);
    iokit::Reset();
  }

  void Make(std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr,
            milliseconds readyWait = IOPwrMonitor::kReadyWait) {
    m_monitor = std::make_shared<IOPwrMonitor>(m_group, std::move(executor), readyWait);
    m_connection = m_monitor->Subscribe([this](const IOPwrEvent& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
      m_changed.notify_all();
    });
  }
  std::vector<IOPwrEvent> WaitEvents(size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
    return m_events;
  }
  // Sends `message`; the ones the system waits for are waited for until acknowledged, the others
  // until the monitor has logged them.
  iokit::PowerDelivery Send(uint32_t message) {
    const bool acknowledged = message == kIOMessageCanSystemSleep ||
                              message == kIOMessageSystemWillSleep ||
                              message == kIOMessageSystemWillNotSleep;
    if (acknowledged) {
      return iokit::SendPowerMessage(message, kAckWait);
    }
    const std::string line = message == kIOMessageSystemWillPowerOn
                                 ? "Received System Will Wake Up notification."
                                 : "Received System Has Woke Up notification.";
    const size_t before = m_sink->Count(line);
    const iokit::PowerDelivery delivery = iokit::SendPowerMessage(message);
    EXPECT_TRUE(testing::WaitFor([&] { return m_sink->Count(line) > before; })) << line;
    return delivery;
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<IOPwrMonitor> m_monitor;
  quelt::SignalConnection m_connection;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<IOPwrEvent> m_events;
};

TEST_F(IOPwrMonitorTest, TransitionsBecomeTimedEventsAndSleepMessagesAreAcknowledged) {
  struct Case {
    const char* name;
    std::vector<uint32_t> messages;  // a pause of kPause follows the first of a long case
    bool timedFromFirst;             // the event is timed from the first message
    IOPwrEventType type;
  };
  const Case cases[] = {
      {"may sleep, then will sleep",
       {kIOMessageCanSystemSleep, kIOMessageSystemWillSleep},
       true,
       IOPwrEventType::Sleep},
      {"will sleep alone", {kIOMessageSystemWillSleep}, false, IOPwrEventType::Sleep},
      {"a cancelled sleep clears what was recorded",
       {kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep, kIOMessageSystemWillSleep},
       false,
       IOPwrEventType::Sleep},
      {"will wake, then has woken",
       {kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn},
       true,
       IOPwrEventType::Wake},
      {"has woken alone", {kIOMessageSystemHasPoweredOn}, false, IOPwrEventType::Wake},
  };
  Make();
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlmTimePoint before = Now();
    TlmTimePoint beforeLast = before;
    std::vector<iokit::PowerDelivery> deliveries;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      beforeLast = Now();
      deliveries.push_back(Send(c.messages[i]));
      if (i == 0 && c.timedFromFirst) {
        std::this_thread::sleep_for(kPause);
      }
    }
    const TlmTimePoint after = Now();
    const std::vector<IOPwrEvent> events = WaitEvents(seen + 1);
    ASSERT_EQ(events.size(), seen + 1);
    const IOPwrEvent& event = events.back();
    ++seen;
    EXPECT_EQ(event.type, static_cast<uint32_t>(c.type));
    if (c.timedFromFirst) {
      EXPECT_GE(event.time, before);
      EXPECT_LE(event.time, after - kPause);
      EXPECT_GE(event.duration, microseconds(kPause));
      EXPECT_LT(event.duration, microseconds(kPause) + std::chrono::seconds(5));
    } else {
      EXPECT_EQ(event.duration, microseconds(0));
      EXPECT_GE(event.time, beforeLast);
      EXPECT_LE(event.time, Now());
    }
    for (size_t i = 0; i < deliveries.size(); ++i) {
      EXPECT_EQ(deliveries[i].delivered, 1u);
      const bool wake = c.messages[i] == kIOMessageSystemWillPowerOn ||
                        c.messages[i] == kIOMessageSystemHasPoweredOn;
      EXPECT_EQ(iokit::PowerAcknowledgements(deliveries[i].id), wake ? 0u : 1u) << i;
    }
  }
  EXPECT_EQ(m_sink->CountContaining("Publishing Sleep("), 3u);
  EXPECT_EQ(m_sink->CountContaining("Publishing Wake("), 2u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
}

TEST_F(IOPwrMonitorTest, StartAndStopOnlyFromTheirStatesAndTheRegistrationLastsBetween) {
  Make();
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to stop. Invalid current state: 3"));
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to start. Invalid current state: 1"));
  EXPECT_EQ(iokit::PowerRegistrations(), 1u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), IOPwrMonitorState::Stopped);
  EXPECT_EQ(iokit::PowerRegistrations(), 0u);
  EXPECT_EQ(iokit::SendPowerMessage(kIOMessageSystemWillSleep).delivered, 0u);
  EXPECT_TRUE(m_sink->Contains("Exit StartProcessingNotifs()"));

  // Started again, and destroyed while started: the worker leaves its loop and the
  // registration goes with it.
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(iokit::SendPowerMessage(kIOMessageSystemWillSleep, kAckWait).acknowledged, 1u);
  m_connection.Reset();
  m_monitor.reset();
  EXPECT_EQ(iokit::PowerRegistrations(), 0u);
}

TEST_F(IOPwrMonitorTest, AFailedRegistrationFailsTheStartWithoutWaitingOutTheWait) {
  iokit::SetPowerRegistrationFails(true);
  Make();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Unexpected);
  EXPECT_LT(std::chrono::steady_clock::now() - before, IOPwrMonitor::kReadyWait);
  EXPECT_TRUE(m_sink->Contains("Error registering for Sleep/Wake notifications."));
  EXPECT_EQ(m_monitor->GetState(), IOPwrMonitorState::Stopped);
  iokit::SetPowerRegistrationFails(false);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(iokit::PowerRegistrations(), 1u);
}

// The executor's queue is busy beyond the ready wait: the start gives up, and the worker it
// submitted never registers or parks, whenever the queue frees up.
TEST_F(IOPwrMonitorTest, AWorkerLaterThanTheReadyWaitLeavesNothingRegistered) {
  dispatch_queue_t queue = dispatch_queue_create("busy", DISPATCH_QUEUE_SERIAL);
  dispatch_retain(queue);
  auto executor = quelt::task::CreateGrandCentralDispatchExecutor(queue);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  dispatch_async(queue, [&] {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return open; });
  });
  Make(executor, milliseconds(50));
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Unexpected);
  EXPECT_EQ(m_monitor->GetState(), IOPwrMonitorState::Stopped);
  {
    std::lock_guard lock(gate);
    open = true;
    opened.notify_all();
  }
  // Once the queue has run everything before a marker, nothing is registered.
  std::atomic<bool> drained{false};
  dispatch_async(queue, [&] { drained = true; });
  ASSERT_TRUE(testing::WaitFor([&] { return drained.load(); }));
  EXPECT_EQ(iokit::PowerRegistrations(), 0u);
  EXPECT_TRUE(m_sink->Contains("The start that submitted this worker has ended; it leaves."));
  EXPECT_EQ(iokit::SendPowerMessage(kIOMessageCanSystemSleep).delivered, 0u);
  // A start in time succeeds on the same executor.
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(iokit::PowerRegistrations(), 1u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  m_connection.Reset();
  m_monitor.reset();
  executor.reset();
  dispatch_release(queue);
}

// Messages sent from the moment the worker registers, while the start still waits for it, are
// acknowledged.
TEST_F(IOPwrMonitorTest, MessagesDuringTheStartAreAcknowledged) {
  Make();
  std::atomic<bool> started{false};
  std::atomic<size_t> delivered{0};
  std::atomic<size_t> acknowledged{0};
  std::thread sender([&] {
    while (true) {
      const bool last = started.load();
      const iokit::PowerDelivery d = iokit::SendPowerMessage(kIOMessageCanSystemSleep, kAckWait);
      delivered += d.delivered;
      acknowledged += d.acknowledged;
      if (last) {
        break;
      }
    }
  });
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  started = true;
  sender.join();
  EXPECT_GE(delivered.load(), 1u);
  EXPECT_EQ(acknowledged.load(), delivered.load());
}

// Holds the thread that logs `text` until released.
class HoldingSink : public quelt::log::Sink {
 public:
  explicit HoldingSink(std::string text) : m_text(std::move(text)) {}
  void Log(const quelt::log::Message& message) override {
    if (message.NarrowText() != m_text) {
      return;
    }
    std::unique_lock lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }
  bool WaitHeld() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_held; });
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  const std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

// A message handled while a stop waits for the worker finds the monitor stopping: it is not
// recorded, but the system still gets its acknowledgement.
TEST_F(IOPwrMonitorTest, AMessageThatFindsTheMonitorStoppingIsStillAcknowledged) {
  auto holding = std::make_shared<HoldingSink>("Exit StartProcessingNotifs()");
  m_group->AddSink(holding);
  Make();
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  // A message the monitor was sent and has not acknowledged (the system waits for none on wake).
  const iokit::PowerDelivery sent = Send(kIOMessageSystemWillPowerOn);
  std::thread stopper([&] { EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success); });
  // The worker has left its loop; the stop waits for it with the registration still open.
  ASSERT_TRUE(holding->WaitHeld());
  EXPECT_EQ(m_monitor->GetState(), IOPwrMonitorState::Stopping);
  m_monitor->IOPwrCallback(kIOMessageCanSystemSleep, reinterpret_cast<void*>(sent.id));
  EXPECT_EQ(iokit::PowerAcknowledgements(sent.id), 1u);
  EXPECT_TRUE(m_sink->Contains("Ignoring incoming event. Invalid state: 2"));
  EXPECT_FALSE(m_sink->Contains("Received System may Sleep notification."));
  holding->Release();
  stopper.join();
  m_group->RemoveSink(holding);
}

}  // namespace
}  // namespace telemetry::macos
