/*
 * Runs time trackers against in-memory settings, a capturing log sink and forwarders that record
 * the events they are handed. The fixture starts a tracker register on these; most tests then
 * create a tracker under a name with a short pulse phase, subscribe a forwarder and wait for
 * events to arrive. Events of one shot share a data object, so shots are told apart by comparing
 * data pointers. Holding the raising thread inside the forwarder lets a test observe a stop while
 * a shot is still under way.
 */
#include "trackers/timeTracker/timeTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/timeTracker/timeEvent.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using quelt::config::Key;
using quelt::config::Value;

// A forwarder that counts the data events it is handed (outside the forwarder's lock) and can
// hold the raising thread at a gate.
class GateForwarder : public FakeForwarder {
 public:
  using FakeForwarder::FakeForwarder;

  // Records the event before waiting, so a closed gate still counts the event it holds: with 4
  // recorded and the gate closed, the next one makes 5 and then blocks its raising thread.
  void RaiseEvent(std::shared_ptr<TrackerEvent> event) override {
    if (!event->IsDataEvent()) {
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    // The test waiting for a count and the raising thread waiting at the gate share this condition
    // variable, so all waiters are woken and each rechecks its own predicate.
    m_arrived.notify_all();
    // The wait releases the mutex while it blocks, so the test thread can still count, copy and
    // open the gate. With the gate open the predicate holds at once and nothing blocks.
    m_arrived.wait(lock, [this] { return m_open; });
  }

  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No notification is needed, since closing cannot let a waiter go on.
    m_open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_arrived.notify_all();
  }
  // Waits until at least `n` events arrived; whether they did within the limit.
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait, so events that came before the call count
    // too.
    return m_arrived.wait_for(lock, limit, [&] { return m_events.size() >= n; });
  }
  // Returns a copy, because later shots may append while the caller walks the list. The copy also
  // keeps the events and their data alive, so the data of two shots cannot show the same address
  // through reuse.
  std::vector<std::shared_ptr<TrackerEvent>> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<std::shared_ptr<TrackerEvent>> m_events;
  bool m_open = true;
};

// A tracker name whose first shot comes within 20 ms of its start, so tests do not wait for a
// long pulse phase.
std::string QuickName(const std::string& prefix) {
  // Tries the suffixes 0, 1, 2 and so on until a name hashes below 20 ms; with evenly spread
  // phases about one in fifty does. The suffix is part of the result, so callers must use the
  // returned name and not their prefix.
  for (int i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (TimeTracker::PulsePhase(name) < 20ms) {
      return name;
    }
  }
}

class TimeTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group starts at Trace, so tests that look for a log line find it whatever its level.
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  void TearDown() override {
    // Gives up the test's reference before the register stops, so that it does not keep the
    // forwarder alive past the stop. Tests that never subscribed hold null here, and the reset
    // does nothing.
    m_forwarder.reset();
    m_register->Stop();
  }

  void Set(const char* key, int value) {
    // A failed write marks the test as failed but returns only from this helper; the test body
    // goes on.
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), Value(value)));
  }

  // Creates the tracker and a forwarder subscribed to its "TimeEvent" with the delta flag.
  std::shared_ptr<Tracker> CreateAndSubscribe(const std::string& name) {
    // The fatal ASSERT macros work only in functions returning void, so this helper uses EXPECT
    // and carries on after a failure.
    EXPECT_EQ(m_register->CreateTracker<TimeTracker>(name, m_settings, m_group),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<GateForwarder>("Gate");
    EXPECT_TRUE(forwarder);
    m_forwarder = *forwarder;
    // The first subscription starts the tracker and arms its timer with the pulse phase. Options
    // meant for the first shot must therefore be set before this helper is called.
    EXPECT_EQ(m_forwarder->Subscribe(name, Sub("TimeEvent", 8)), TlmStatus::Success);
    return m_register->GetTracker(name);
  }

  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<GateForwarder> m_forwarder;
};

TEST_F(TimeTrackerTest, InitialisationWritesOneLinePerLevelTheLoggerAdmits) {
  m_group->SetDefaultLogLevel(quelt::log::Level::Warn);
  ASSERT_EQ(m_register->CreateTracker<TimeTracker>("TimeTracker0", m_settings, m_group),
            TlmStatus::Success);
  std::vector<std::string> lines;
  for (const auto& text : m_sink->Texts()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves out the other lines that creating a tracker may log.
    if (text.rfind("test ", 0) == 0) {
      lines.push_back(text);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"test error", "test warn"}));

  // The sink keeps the first tracker's lines. With every level admitted now, error and warn count
  // 2, one from each tracker, while info, debug and trace count 1.
  m_group->SetDefaultLogLevel(quelt::log::Level::Trace);
  ASSERT_EQ(m_register->CreateTracker<TimeTracker>("TimeTracker1", m_settings, m_group),
            TlmStatus::Success);
  for (const char* text : {"test error", "test info", "test warn", "test debug", "test trace"}) {
    // The conversion to std::string makes the comparison one of characters; two bare literals
    // would be compared by address.
    EXPECT_EQ(m_sink->Count(text),
              text == std::string("test error") || text == std::string("test warn") ? 2u : 1u)
        << text;
  }
}

TEST_F(TimeTrackerTest, PulsePhaseDependsOnlyOnTheNameAndStaysUnderASecond) {
  std::set<int64_t> phases;
  for (const char* name : {"TimeTracker0", "TimeTracker1", "TimeTracker2"}) {
    // The two arguments hold the same characters in different storage, so equal results show that
    // the hash reads the text and not its address.
    EXPECT_EQ(TimeTracker::PulsePhase(name), TimeTracker::PulsePhase(std::string(name)));
    EXPECT_LT(TimeTracker::PulsePhase(name), 1000ms);
    phases.insert(TimeTracker::PulsePhase(name).count());
  }
  // The set drops duplicates, so a size of 3 means that the three names have three different
  // phases.
  EXPECT_EQ(phases.size(), 3u);
}

TEST_F(TimeTrackerTest, ShotsAreBurstsOfOneSharedDataObject) {
  Set("TimeTracker/EventsPerShot", 5);
  Set("TimeTracker/IntervalMs", 10);
  const std::string name = QuickName("Shots");
  CreateAndSubscribe(name);
  // Fifteen events are three whole shots of five.
  ASSERT_TRUE(m_forwarder->WaitForEvents(15));
  auto events = m_forwarder->Events();
  for (size_t shot = 0; shot < 3; ++shot) {
    // Shots do not overlap and this is the only forwarder, so shot n fills the indices 5n to 5n +
    // 4; shot 2 is 10 to 14.
    const auto& first = events[shot * 5];
    for (size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(events[shot * 5 + i]->GetData(), first->GetData());
    }
  }
  EXPECT_NE(events[0]->GetData(), events[5]->GetData());
  const auto& data = *events[0]->GetData();
  EXPECT_EQ(data.GetTypeId(), typeid(TimeEvent));
  EXPECT_EQ(data.GetTrackerName(), name);
  ASSERT_TRUE(data.GetEventDesc());
  EXPECT_EQ(data.GetEventDesc()->m_name, "TimeEvent");
  EXPECT_EQ(data.GetEventDesc()->m_category, "time_event");
  EXPECT_EQ(events[0]->GetEventType(), TlmEventType::Delta);
  // The two texts are read by position, so a property inserted ahead of them makes these checks
  // fail. The expected texts are those of the macOS tracker.
  const PropertyList& v1 = data.GetApiPropertiesDesc(1);
  EXPECT_EQ(v1[6].m_name, "platformParam");
  EXPECT_EQ(v1[6].m_toString(data), "Macos params");
  EXPECT_EQ(v1[7].m_toString(data), "Macos override");
}

TEST_F(TimeTrackerTest, TheFirstShotWaitsForThePulsePhase) {
  // A name with a phase long enough to measure.
  std::string name;
  for (int i = 0; name.empty(); ++i) {
    std::string candidate = "Phase" + std::to_string(i);
    if (TimeTracker::PulsePhase(candidate) >= 300ms) {
      name = candidate;
    }
  }
  // The clock is read before the subscription arms the timer. Set-up time can then only lengthen
  // the measured span, so the lower bound holds on a slow machine too.
  const auto started = std::chrono::steady_clock::now();
  CreateAndSubscribe(name);
  ASSERT_TRUE(m_forwarder->WaitForEvents(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, TimeTracker::PulsePhase(name));
}

TEST_F(TimeTrackerTest, OptionsOutsideTheirBoundsActAsTheNearerBound) {
  struct Case {
    int eventsPerShot;
    int intervalMs;
    size_t perShot;
    const char* startLine;
  };
  // The first case lies below the lower bounds (0 under 1 event, 5 under 10 ms), the second above
  // the upper ones (1000 over 100 events, 60000 over 10000 ms).
  const Case cases[] = {
      {0, 5, 1, "Starting pulse, interval: 10"},
      {1000, 60000, 100, "Starting pulse, interval: 10000"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startLine);
    Set("TimeTracker/EventsPerShot", c.eventsPerShot);
    Set("TimeTracker/IntervalMs", c.intervalMs);
    // The round number keeps the names of the two cases apart, as both trackers and both
    // forwarders are created in the same register.
    const std::string name = QuickName("Bounds" + std::to_string(round++) + "_");
    ASSERT_EQ(m_register->CreateTracker<TimeTracker>(name, m_settings, m_group),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<GateForwarder>("Gate" + name);
    ASSERT_TRUE(forwarder);
    ASSERT_EQ((*forwarder)->Subscribe(name, Sub("TimeEvent", 8)), TlmStatus::Success);
    ASSERT_TRUE((*forwarder)->WaitForEvents(c.perShot));
    ASSERT_TRUE(WaitFor([&] { return m_sink->Contains(c.startLine); }));
    auto events = (*forwarder)->Events();
    const auto* firstData = events.front()->GetData().get();
    // At an interval of 10 ms further shots may already be in the list. They carry other data
    // objects, so only events of the first shot are counted.
    size_t sameShot = 0;
    for (const auto& event : events) {
      sameShot += event->GetData().get() == firstData ? 1 : 0;
    }
    EXPECT_EQ(sameShot, c.perShot);
    (*forwarder)->Unsubscribe(name, "TimeEvent");
  }
}

TEST_F(TimeTrackerTest, WithoutSubscribersNothingIsRaised) {
  Set("TimeTracker/IntervalMs", 10);
  const std::string name = QuickName("Idle");
  auto tracker = CreateAndSubscribe(name);
  ASSERT_TRUE(m_forwarder->WaitForEvents(2));
  m_forwarder->Unsubscribe(name, "TimeEvent");
  ASSERT_TRUE(WaitFor([&] { return tracker->GetState() == TrackerState::Stopped; }));
  // Read only once the state is Stopped, because a shot under way could still add events until
  // then.
  const size_t count = m_forwarder->Count();
  // Several intervals and the pulse phase pass without a shot.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_forwarder->Count(), count);

  // A later subscription starts the pulse again; the elapsed times keep growing.
  ASSERT_EQ(m_forwarder->Subscribe(name, Sub("TimeEvent", 8, 2)), TlmStatus::Success);
  ASSERT_TRUE(m_forwarder->WaitForEvents(count + 1));
  auto events = m_forwarder->Events();
  const auto& before = *events[count - 1]->GetData();
  const auto& after = *events.back()->GetData();
  // Looks the property up by name and gives -1 when it is absent. If it were absent from both
  // events, -1 > -1 would fail the test. The LL suffix matches the type std::stoll returns, as a
  // lambda with a deduced type needs one return type.
  const auto deltaUs = [](const EventData& data) {
    for (const auto& p : data.GetApiPropertiesDesc(2)) {
      if (p.m_name == "deltaUs") {
        return std::stoll(p.m_toString(data));
      }
    }
    return -1LL;
  };
  // The first value comes from the last event before the stop, the second from the newest after
  // the restart. A growing value shows that the stop did not reset the time reference.
  EXPECT_GT(deltaUs(after), deltaUs(before));
}

TEST_F(TimeTrackerTest, AnOptionChangeWhileRunningLogsTheIntervalAndAppliesFromTheNextShot) {
  Set("TimeTracker/IntervalMs", 10);
  const std::string name = QuickName("Change");
  CreateAndSubscribe(name);
  ASSERT_TRUE(m_forwarder->WaitForEvents(2));
  Set("TimeTracker/EventsPerShot", 3);
  // The interval itself did not change: a change of the shot size re-arms the timer too and logs
  // the current interval. The line is looked for without waiting, so the test relies on the
  // handler running within the write.
  EXPECT_TRUE(m_sink->Contains("Interval changed, intervalMs: 10"));
  // Within a few shots every shot holds three events.
  const size_t seen = m_forwarder->Count();
  ASSERT_TRUE(m_forwarder->WaitForEvents(seen + 12));
  auto events = m_forwarder->Events();
  const auto* last = events.back()->GetData().get();
  // Events of one shot are adjacent, so stepping back by this count reaches the shot before. With
  // 20 events, 2 of them in the last shot, index 20 - 2 - 1 = 17 is the last event of the previous
  // shot.
  size_t lastShot = 0;
  for (const auto& event : events) {
    lastShot += event->GetData().get() == last ? 1 : 0;
  }
  // The last shot may still be under way; the one before it is whole.
  const auto* previous = events[events.size() - lastShot - 1]->GetData().get();
  size_t previousShot = 0;
  for (const auto& event : events) {
    previousShot += event->GetData().get() == previous ? 1 : 0;
  }
  EXPECT_EQ(previousShot, 3u);
}

TEST_F(TimeTrackerTest, AStopDuringAShotReturnsOnlyAfterTheShotAndNothingFollowsIt) {
  Set("TimeTracker/IntervalMs", 10);
  Set("TimeTracker/EventsPerShot", 4);
  const std::string name = QuickName("Stop");
  auto tracker = CreateAndSubscribe(name);
  ASSERT_TRUE(m_forwarder->WaitForEvents(4));
  m_forwarder->Close();
  // A shot stops at one of its events, holding the tracker's mutex.
  const size_t held = m_forwarder->Count() + 1;
  ASSERT_TRUE(m_forwarder->WaitForEvents(held));
  // This call has to return while the shot is still held, because the same thread opens the gate
  // further down.
  m_forwarder->Unsubscribe(name, "TimeEvent");
  const std::string stopped = "Stopped tracker: " + name;
  // Waiting for this line shows that the unsubscription is being handled, so the absence of the
  // stop line below is not merely a late start.
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->Contains("Unsubscribing forwarder, tracker: " + name +
                            ", forwarder: Gate, eventSubs: 1");
  }));
  // The stop waits for the shot.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(m_sink->Contains(stopped));
  m_forwarder->Open();
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains(stopped); }));
  EXPECT_EQ(tracker->GetState(), TrackerState::Stopped);
  // No shot follows the stop.
  const size_t after = m_forwarder->Count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_forwarder->Count(), after);
}

TEST_F(TimeTrackerTest, DestroyingARunningTrackerStopsItsPulse) {
  Set("TimeTracker/IntervalMs", 10);
  const std::string name = QuickName("Gone");
  std::weak_ptr<Tracker> weak;
  {
    // The tracker is made without the register, so no register keeps a reference and the reset
    // below can really destroy it.
    auto tracker = TimeTracker::Make(name, m_settings, m_group);
    ASSERT_EQ(tracker->Init(), TlmStatus::Success);
    auto forwarder = std::make_shared<GateForwarder>(
        [](const auto&, const auto&, auto) { return TlmStatus::Success; },
        [](auto, const auto&, const auto&) { return TlmStatus::Success; },
        [](auto, const auto&, const auto&) {}, "Direct");
    ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
    ASSERT_EQ(forwarder->Subscribe(name, Sub("TimeEvent", 8)), TlmStatus::Success);
    // The forwarder's stub callbacks answer Success without reaching the tracker, so the tracker
    // has to be given the subscription by a call of its own.
    ASSERT_EQ(tracker->Subscribe(forwarder, {Sub("TimeEvent", 8)}), TlmStatus::Success);
    // A shot has one event by default, so three events mean that the timer has been re-armed after
    // a shot at least twice.
    ASSERT_TRUE(forwarder->WaitForEvents(3));
    weak = tracker;
    // The tracker goes while its pulse runs; the forwarder stays and receives nothing more.
    tracker.reset();
    // A shot under way may hold the last reference for a moment.
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    const size_t count = forwarder->Count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(forwarder->Count(), count);
    EXPECT_TRUE(m_sink->Contains("Destroyed"));
  }
  // The logger left the group with its last tracker.
  EXPECT_FALSE(m_group->HasLogger(TimeTrackerDiag::s_logger));
}

}  // namespace
}  // namespace telemetry::testing
