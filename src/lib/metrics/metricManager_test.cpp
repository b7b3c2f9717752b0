/*
 * Runs the manager through its timer cycle without waiting: a fake executor records how the timer
 * is armed and fires it on request, and a capture sink collects the log lines. Options are written
 * to a memory storage, and the tests look at the timer straight after a write, so they count on
 * the watcher calling the manager before WriteValue returns. Tests that expect lines in the sink
 * also need their manager to be the first of the process, because only that one adds the logger to
 * its group.
 */
#include "metrics/metricManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"

namespace telemetry {
namespace {

using testing::CaptureSink;
constexpr int64_t kSecond = 1000000000;

// A timer executor whose timers fire only when the test says so, from the test's thread.
class FakeTimerExecutor : public quelt::task::TimerTaskExecutor {
 public:
  std::shared_ptr<quelt::task::TimerTaskContext> CreateTimerTaskContext(
      std::function<void()> callback) override {
    std::lock_guard lock(m_mutex);
    // Only the newest timer is remembered, so ArmedDelay, Starts, Closed and Fire refer to the
    // manager made last.
    m_timer = std::make_shared<Timer>(this, std::move(callback));
    return m_timer;
  }
  void StartTimerTask(quelt::task::TimerTaskContext& context, int64_t delay,
                      int64_t interval) override {
    std::lock_guard lock(m_mutex);
    // The cast holds because CreateTimerTaskContext hands out no other kind of context.
    auto& timer = static_cast<Timer&>(context);
    timer.delay = delay;
    timer.interval = interval;
    ++timer.starts;
  }
  void StartTimerTaskAbsolute(quelt::task::TimerTaskContext&, quelt::task::SystemTimeUs) override {
    ADD_FAILURE() << "the metric timer is never armed at a wall-clock time";
  }
  void StopTimerTask(quelt::task::TimerTaskContext& context) override {
    std::lock_guard lock(m_mutex);
    // This only disarms. A callback already handed out by TakeFire can still run, which the test
    // of a late run depends on.
    static_cast<Timer&>(context).delay.reset();
  }
  // Taking the mutex and letting it go is the whole wait: it succeeds once no callback is running.
  void SyncTimerTask(quelt::task::TimerTaskContext&) override { std::lock_guard fire(m_fireMutex); }
  void SyncCloseTimerTask(quelt::task::TimerTaskContext& context) override {
    // m_fireMutex comes before m_mutex here as in Fire; the opposite order could deadlock with a
    // fire in progress.
    std::lock_guard fire(m_fireMutex);  // waits for a fire in progress
    std::lock_guard lock(m_mutex);
    auto& timer = static_cast<Timer&>(context);
    timer.closed = true;
    timer.delay.reset();
  }

  // The delay the timer is armed with, or nothing when it is not armed.
  std::optional<int64_t> ArmedDelay() const {
    std::lock_guard lock(m_mutex);
    return m_timer ? m_timer->delay : std::nullopt;
  }
  int64_t ArmedInterval() const {
    std::lock_guard lock(m_mutex);
    return m_timer ? m_timer->interval : -1;
  }
  int Starts() const {
    std::lock_guard lock(m_mutex);
    return m_timer ? m_timer->starts : 0;
  }
  bool Closed() const {
    std::lock_guard lock(m_mutex);
    return m_timer && m_timer->closed;
  }
  // The callback of a fire that is due now (disarming a one-shot timer), to be run later.
  std::function<void()> TakeFire() {
    std::lock_guard lock(m_mutex);
    if (!m_timer || m_timer->closed || !m_timer->delay) {
      return {};
    }
    // A repeating timer would keep its delay and stay armed; the manager passes 0, so its timer
    // needs a new start after each fire.
    if (m_timer->interval == 0) {
      m_timer->delay.reset();
    }
    // Returns a copy, so the caller can run it after the lock is released and even after the timer
    // was stopped.
    return m_timer->callback;
  }
  // Runs the callback once if the timer is armed (a one-shot timer is disarmed first).
  bool Fire() {
    // Held from the check until the callback returns, so that closing the timer waits for the run.
    // m_mutex is free again by then, which it must be: LogTask arms the timer through
    // StartTimerTask, and that locks m_mutex.
    std::lock_guard fire(m_fireMutex);
    std::function<void()> callback = TakeFire();
    if (!callback) {
      return false;
    }
    callback();
    return true;
  }

 private:
  struct Timer : quelt::task::TimerTaskContext {
    Timer(TimerTaskExecutor* executor, std::function<void()> cb)
        : TimerTaskContext(executor), callback(std::move(cb)) {}
    std::function<void()> callback;
    // Has a value just while the timer is armed.
    std::optional<int64_t> delay;
    int64_t interval = 0;
    // Counts armings and is not reset by a stop, so a test can tell that no second arming took
    // place.
    int starts = 0;
    bool closed = false;
  };

  mutable std::mutex m_mutex;
  std::mutex m_fireMutex;  // held while a callback runs
  std::shared_ptr<Timer> m_timer;
};

class MetricManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<MetricManager> Make() {
    return std::make_unique<MetricManager>(m_group, m_settings, m_executor);
  }
  void Set(const char* key, quelt::config::Value value) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(m_settings->WriteValue(key, value));
  }

  // Declared before m_group, whose initializer uses it.
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Debug, {}, {}, {}, {m_sink});
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<FakeTimerExecutor> m_executor = std::make_shared<FakeTimerExecutor>();
};

TEST_F(MetricManagerTest, StartArmsOneShotAtTheIntervalAndStopDisarms) {
  auto manager = Make();
  EXPECT_FALSE(m_executor->ArmedDelay());
  EXPECT_EQ(manager->Start(), TlmStatus::Success);
  EXPECT_EQ(m_executor->ArmedDelay(), 1800 * kSecond);
  EXPECT_EQ(m_executor->ArmedInterval(), 0);
  EXPECT_EQ(manager->Start(), TlmStatus::Success);  // already started: nothing
  EXPECT_EQ(m_executor->Starts(), 1);
  // The timer line comes first because Start arms before it reports. It is a debug message and
  // shows up because the group's level is Debug.
  EXPECT_EQ(m_sink->Texts(),
            (std::vector<std::string>{"Metric log task started at interval 1800 seconds.",
                                      "Metric manager started."}));

  EXPECT_EQ(manager->Stop(), TlmStatus::Success);
  EXPECT_EQ(manager->Stop(), TlmStatus::Success);
  EXPECT_FALSE(m_executor->ArmedDelay());
  // Two calls but one line: the second Stop returns before it logs.
  EXPECT_EQ(m_sink->Count("Metric manager stopped."), 1u);

  manager->Start();  // starts again after a stop
  EXPECT_EQ(m_executor->ArmedDelay(), 1800 * kSecond);
  // Destroyed while armed, so the close has to come from the destructor and not from Stop.
  manager.reset();
  EXPECT_TRUE(m_executor->Closed());
}

TEST_F(MetricManagerTest, StopBeforeStartLogsNothing) {
  auto manager = Make();
  manager->Stop();
  EXPECT_TRUE(m_sink->Texts().empty());
}

TEST_F(MetricManagerTest, DisabledLoggingArmsNothingButTheManagerStarts) {
  Set("metrics/metriclogenabled", false);  // keys are read without regard to case
  auto manager = Make();
  manager->Start();
  EXPECT_FALSE(m_executor->ArmedDelay());
  EXPECT_EQ(m_sink->Texts(), std::vector<std::string>{"Metric manager started."});
}

TEST_F(MetricManagerTest, IntervalIsClampedToItsBoundsOrFallsBackToTheDefault) {
  // 10 lies below the minimum and becomes 300, 100000 lies above the maximum and becomes 86400,
  // and 600 passes unchanged. "soon" is not a number, so it gives the default 1800 and not a
  // bound.
  struct Case {
    quelt::config::Value value;
    int64_t seconds;
  } cases[] = {{10, 300}, {100000, 86400}, {600, 600}, {"soon", 1800}};
  for (const Case& c : cases) {
    Set("Metrics/MetricLogInterval", c.value);
    // A new manager for each value makes Start read it; the previous one was destroyed at the end
    // of its turn.
    auto manager = Make();
    manager->Start();
    EXPECT_EQ(m_executor->ArmedDelay(), c.seconds * kSecond) << c.seconds;
  }
}

TEST_F(MetricManagerTest, ARunLogsEnabledFamiliesAndRearmsWithTheIntervalReadThen) {
  auto manager = Make();
  auto disk = std::make_shared<MetricFamily<Gauge<long long>>>("DiskUsage", "test", "bytes",
                                                               "Bytes in use", 0);
  // Never gets a series, so it is left out as empty. `off` does get one below, so only its switch
  // can keep it out of the log.
  auto empty = std::make_shared<MetricFamily<Gauge<long long>>>("Empty", "test", "", "", 0);
  auto off = std::make_shared<MetricFamily<Gauge<long long>>>("Off", "test", "", "", 0);
  auto status =
      std::make_shared<MetricFamily<Gauge<long long>>>("wendle_status", "test", "", "", 1);
  disk->AddSeries({})->Set(42);
  off->AddSeries({});
  off->Enable(false);
  status->AddSeries({{"b", "2"}, {"a", "1"}});
  manager->AddMetricFamily(disk);
  manager->AddMetricFamily(empty);
  manager->AddMetricFamily(off);
  manager->AddMetricFamily(status);
  manager->Start();
  ASSERT_TRUE(m_executor->Fire());

  const auto texts = m_sink->Texts();
  // Two lines come from Start and three from the run: the announcement, the metrics and the new
  // arming.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], "Metric log task starts writing metric to log.");
  EXPECT_TRUE(
      std::regex_match(texts[3], std::regex("VASQ metric:\n"
                                            "disk_usage\\{\\} 42 [0-9]+\n"
                                            "wendle_status\\{a=\"1\", b=\"2\"\\} 1 [0-9]+")))
      << texts[3];
  EXPECT_EQ(texts[4], "Metric log task started at interval 1800 seconds.");
  EXPECT_EQ(m_executor->ArmedDelay(), 1800 * kSecond);
  EXPECT_EQ(m_executor->Starts(), 2);

  // Without the timestamps and with the headers, the disabled family included.
  EXPECT_EQ(manager->OutputMetrics(false, false, false),
            "disk_usage{} 42\noff{} 0\nwendle_status{a=\"1\", b=\"2\"} 1");
}

TEST_F(MetricManagerTest, ARunWithOnlyEmptyFamiliesLogsNoMetricLine) {
  auto manager = Make();
  manager->AddMetricFamily(std::make_shared<MetricFamily<Gauge<long long>>>(
      "wendle_status", "wendleConnector", "online/offline",
      "wendle online/offline status, 0 for offline, 1 for online", 0));
  manager->Start();
  ASSERT_TRUE(m_executor->Fire());
  // The run still logs its own debug lines; only the metric text must be absent.
  for (const std::string& text : m_sink->Texts()) {
    EXPECT_EQ(text.find("VASQ metric:"), std::string::npos) << text;
  }
  // LogMetric returns without logging, yet LogTask goes on to arm the timer, so series added later
  // will be logged.
  EXPECT_EQ(m_executor->ArmedDelay(), 1800 * kSecond);
}

TEST_F(MetricManagerTest, OptionChangesRearmFromTheChangeOrStopTheTimer) {
  auto manager = Make();
  manager->Start();
  Set("Metrics/MetricLogInterval", 600);
  EXPECT_EQ(m_executor->ArmedDelay(), 600 * kSecond);
  EXPECT_EQ(m_sink->Count("Config changed, metric log task started at interval 600 seconds."), 1u);

  Set("Metrics/MetricLogEnabled", false);
  EXPECT_FALSE(m_executor->ArmedDelay());
  // Switching the option off cleared the delay, so there is nothing to fire.
  EXPECT_FALSE(m_executor->Fire());
  Set("Metrics/MetricLogEnabled", true);
  // The interval written earlier still counts: switching logging on again arms with 600 and not
  // with the default 1800.
  EXPECT_EQ(m_executor->ArmedDelay(), 600 * kSecond);

  // A run reads the interval it re-arms with.
  Set("Metrics/MetricLogInterval", 900);
  ASSERT_TRUE(m_executor->Fire());
  EXPECT_EQ(m_executor->ArmedDelay(), 900 * kSecond);

  manager->Stop();
  Set("Metrics/MetricLogInterval", 700);  // not started: nothing is armed
  EXPECT_FALSE(m_executor->ArmedDelay());
}

TEST_F(MetricManagerTest, ARunThatFindsTheManagerStoppedNeitherLogsNorRearms) {
  auto manager = Make();
  manager->AddMetricFamily(
      std::make_shared<MetricFamily<Gauge<long long>>>("Load", "test", "", "", 0));
  manager->Start();
  // The timer fired, but its callback only runs after Stop.
  std::function<void()> run = m_executor->TakeFire();
  ASSERT_TRUE(run);
  manager->Stop();
  // Counted after Stop, so that its own message is included and the comparison sees just what the
  // late run adds.
  const size_t logged = m_sink->Texts().size();
  run();
  EXPECT_EQ(m_sink->Texts().size(), logged);
  EXPECT_FALSE(m_executor->ArmedDelay());
  // The one arming is the one made by Start; a second would mean that the late run armed the timer
  // after Stop.
  EXPECT_EQ(m_executor->Starts(), 1);
}

TEST_F(MetricManagerTest, OnlyTheFirstManagerOfTheProcessTakesTheLoggerIntoItsGroup) {
  auto first = Make();
  auto otherGroup = quelt::log::CreateLoggerGroup(quelt::log::Level::Debug);
  // Has a group of its own and is built while `first` is alive, yet must leave the logger where it
  // is.
  MetricManager second(otherGroup, m_settings, m_executor);
  EXPECT_TRUE(m_group->HasLogger(MetricMgrDiag::s_logger));
  EXPECT_FALSE(otherGroup->HasLogger(MetricMgrDiag::s_logger));
}

// Start, Stop, option changes and timer runs from several threads: they serialise on the
// manager's mutex, and once everything has stopped the timer stays disarmed.
TEST_F(MetricManagerTest, ConcurrentStartStopChangesAndRunsEndDisarmed) {
  auto manager = Make();
  auto family = std::make_shared<MetricFamily<Gauge<long long>>>("Load", "test", "", "", 0);
  auto gauge = family->AddSeries({{"cpu", "0"}}, true);
  manager->AddMetricFamily(family);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      manager->Start();
      manager->Stop();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // The values run from 300 to 599, all inside the option's bounds, so none is clamped.
      m_settings->WriteValue("Metrics/MetricLogInterval", 300 + i);
      // Every third write switches logging off. The last one, i = 299, leaves a remainder of 2 and
      // switches it on, so the timer ends disarmed because of Stop and not because of the option.
      m_settings->WriteValue("Metrics/MetricLogEnabled", i % 3 != 0);
    }
  });
  threads.emplace_back([&] {
    for (long long i = 0; !done.load(); ++i) {
      // Does nothing while the timer is disarmed; the loop just tries again, so runs fall between
      // the starts, stops and option changes.
      m_executor->Fire();
      gauge->Set(i % 100);
    }
  });
  threads[0].join();
  threads[1].join();
  // Set only after the other two threads have ended, so timer runs compete with them for their
  // whole length. Without it the last join would never return.
  done = true;
  threads[2].join();
  manager->Stop();
  EXPECT_FALSE(m_executor->ArmedDelay());
  // Safe to destroy only now: the joined threads used the manager through a plain reference to
  // this pointer.
  manager.reset();
  EXPECT_TRUE(m_executor->Closed());
}

// On the shared executor: the timer is armed and re-armed for real, and destroying the manager
// closes it while it is armed.
TEST_F(MetricManagerTest, OnTheSharedExecutorDestructionClosesAnArmedTimer) {
  // No executor is passed, so the constructor takes the one from TlmTask::GetExecutor.
  auto manager = std::make_unique<MetricManager>(m_group, m_settings);
  manager->Start();
  Set("Metrics/MetricLogInterval", 400);
  EXPECT_EQ(m_sink->Count("Config changed, metric log task started at interval 400 seconds."), 1u);
  // The check is that this returns. The timer is 400 seconds away from firing, so the close meets
  // an armed timer and not a running callback.
  manager.reset();
}

}  // namespace
}  // namespace telemetry
