// Tracker, forwarder and event behaviour under several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

class BlockingStopForwarder : public FakeForwarder {
 public:
  using FakeForwarder::FakeForwarder;

  TlmStatus OnStop(Lock& lock) override {
    lock.unlock();
    {
      std::unique_lock<std::mutex> wait(m_gateMutex);
      m_inStop = true;
      m_gateChanged.notify_all();
      m_gateChanged.wait(wait, [this] { return m_release; });
    }
    lock.lock();
    m_stopFinished = true;
    return TlmStatus::Success;
  }

  void WaitInStop() {
    std::unique_lock<std::mutex> wait(m_gateMutex);
    ASSERT_TRUE(m_gateChanged.wait_for(wait, 10s, [this] { return m_inStop; }));
  }
  void Release() {
    std::lock_guard<std::mutex> wait(m_gateMutex);
    m_release = true;
    m_gateChanged.notify_all();
  }

  std::atomic<bool> m_stopFinished{false};

 private:
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  bool m_inStop = false;
  bool m_release = false;
};

TEST(ForwarderThreads, StartDuringAStopWaitsForTheStopToFinish) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeForwarder");
  auto forwarder = std::make_shared<BlockingStopForwarder>(nullptr, nullptr, nullptr, "F", logger);
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  std::thread stopper([&] { EXPECT_EQ(forwarder->Stop(), TlmStatus::Success); });
  forwarder->WaitInStop();

  std::atomic<bool> stopDoneWhenStarted{false};
  std::thread starter([&] {
    EXPECT_EQ(forwarder->Start(), TlmStatus::Success);
    stopDoneWhenStarted = forwarder->m_stopFinished.load();
  });
  ASSERT_TRUE(WaitFor([&] { return sink->Contains("Waiting for forwarder stop: F"); }));
  forwarder->Release();
  stopper.join();
  starter.join();
  EXPECT_TRUE(stopDoneWhenStarted);
  EXPECT_EQ(forwarder->GetState(), ForwarderState::Started);
}

// Runs the forwarders' requests on a thread of its own, like the register's queue.
class ThreadedRegister {
 public:
  explicit ThreadedRegister(std::shared_ptr<FakeTracker> tracker)
      : m_tracker(std::move(tracker)), m_worker([this] { Run(); }) {}
  ~ThreadedRegister() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
      m_changed.notify_all();
    }
    m_worker.join();
  }

  std::shared_ptr<FakeForwarder> Make(const std::string& name) {
    auto forwarder = std::make_shared<FakeForwarder>(
        [](const PlatformString&, const Forwarder::EventSubcriptionList&, SubscribeOrigin) {
          return TlmStatus::Success;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString&,
               const Forwarder::EventSubcriptionList& subs) {
          Post([this, f, subs] { m_tracker->Subscribe(f, subs); });
          return TlmStatus::Success;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString&,
               const Forwarder::EventSubcriptionList& subs) {
          Post([this, f, subs] { m_tracker->Unsubscribe(f, subs); });
        },
        PlatformString(name), nullptr);
    EXPECT_EQ(forwarder->Start(), TlmStatus::Success);
    return forwarder;
  }

  void WaitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ASSERT_TRUE(m_changed.wait_for(lock, 10s, [this] { return m_queue.empty() && !m_busy; }));
  }

 private:
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(work));
    m_changed.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_quit || !m_queue.empty(); });
      if (m_queue.empty()) {
        return;
      }
      auto work = std::move(m_queue.front());
      m_queue.pop_front();
      m_busy = true;
      lock.unlock();
      work();
      lock.lock();
      m_busy = false;
      m_changed.notify_all();
    }
  }

  std::shared_ptr<FakeTracker> m_tracker;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_queue;
  bool m_busy = false;
  bool m_quit = false;
  std::thread m_worker;
};

TEST(TrackerThreads, RaisingWhileForwardersComeAndGoKeepsEachAnswerWhole) {
  auto tracker = std::make_shared<FakeTracker>();
  ASSERT_EQ(tracker->Init(), TlmStatus::Success);
  ThreadedRegister reg(tracker);
  std::vector<std::shared_ptr<FakeForwarder>> forwarders;
  for (int i = 0; i < 3; ++i) {
    forwarders.push_back(reg.Make(fmt::format("F{}", i)));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> raisers;
  for (int i = 0; i < 3; ++i) {
    raisers.emplace_back([&, i] {
      while (!stop) {
        tracker->RaiseEvent(tracker->MakeEventData<DeviceData>(fmt::format("d{}", i), 1));
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    for (auto& f : forwarders) {
      f->Subscribe("FakeTracker", Sub("Device", 10, 1 + round % 2));
    }
    for (auto& f : forwarders) {
      f->Unsubscribe("FakeTracker", "Device");
    }
  }
  reg.WaitIdle();
  stop = true;
  for (auto& t : raisers) {
    t.join();
  }
  EXPECT_EQ(tracker->GetState(), TrackerState::Stopped);
  EXPECT_EQ(tracker->m_starts.load(), tracker->m_stops.load());

  // Between a SubscribeStart and its SubscribeComplete there are only the state items.
  for (auto& f : forwarders) {
    bool inAnswer = false;
    int answers = 0;
    for (const auto& text : f->Texts()) {
      if (text == "SubscribeStart") {
        EXPECT_FALSE(inAnswer);
        inAnswer = true;
      } else if (text == "SubscribeComplete") {
        EXPECT_TRUE(inAnswer);
        inAnswer = false;
        ++answers;
      } else if (inAnswer) {
        EXPECT_EQ(text.rfind("StateSync Device", 0), 0u) << text;
      }
    }
    EXPECT_EQ(answers, 30);
  }
}

TEST(TrackerThreads, NoDeltaOfASubscriptionComesBeforeItsAnswerOrAfterItsUnsubscription) {
  auto tracker = std::make_shared<FakeTracker>();
  // A state of many items makes the answer take a while, so that deltas fall into it.
  tracker->m_devices.clear();
  for (int i = 0; i < 200; ++i) {
    tracker->m_devices.push_back(PlatformString(fmt::format("disk{}", i)));
  }
  ASSERT_EQ(tracker->Init(), TlmStatus::Success);
  ThreadedRegister reg(tracker);
  // "fresh" is the tracker's first forwarder at every round; "listed" stays subscribed to
  // Launch throughout, so its table holds Device before the tracker hears of the request.
  auto fresh = reg.Make("fresh");
  auto listed = reg.Make("listed");
  listed->Subscribe("FakeTracker", Sub("Launch", 8));
  reg.WaitIdle();
  listed->ClearReceived();

  std::atomic<bool> stop{false};
  std::vector<std::thread> raisers;
  for (int i = 0; i < 3; ++i) {
    raisers.emplace_back([&, i] {
      while (!stop) {
        tracker->RaiseEvent(tracker->MakeEventData<DeviceData>(fmt::format("d{}", i), 1));
        tracker->RaiseEvent(tracker->MakeEventData<LaunchData>("app"));
      }
    });
  }
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& f : {fresh, listed}) {
      f->Subscribe("FakeTracker", Sub("Device", round % 2 == 0 ? 10 : 8));
    }
    reg.WaitIdle();
    for (auto& f : {fresh, listed}) {
      f->Unsubscribe("FakeTracker", "Device");
    }
    reg.WaitIdle();
  }
  stop = true;
  for (auto& t : raisers) {
    t.join();
  }

  // Device deltas come only between the end of an answer and the next unsubscription.
  for (auto& f : {fresh, listed}) {
    SCOPED_TRACE(f->GetName());
    bool open = false;
    bool inAnswer = false;
    int answers = 0;
    int deltas = 0;
    for (const auto& text : f->Texts()) {
      if (text == "SubscribeStart") {
        inAnswer = true;
      } else if (text == "SubscribeComplete") {
        inAnswer = false;
        open = true;
        ++answers;
      } else if (text == "UnsubscribeStart") {
        open = false;
      } else if (text.rfind("Delta Device", 0) == 0) {
        ASSERT_TRUE(open && !inAnswer) << "a delta outside its subscription, answer " << answers;
        ++deltas;
      }
    }
    EXPECT_EQ(answers, kRounds);
    EXPECT_GT(deltas, 0);
  }
}

TEST(TrackerEventThreads, ConcurrentReadersShareOneJsonText) {
  auto tracker = std::make_shared<FakeTracker>();
  auto event = std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Api,
                                              tracker->MakeEventData<LaunchData>("Safari"));
  std::atomic<int> calls{0};
  std::vector<TrackerEvent::JsonText> texts(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < texts.size(); ++i) {
    readers.emplace_back([&, i] {
      auto result = event->GetJsonData([&]() -> TrackerEvent::JsonResult {
        ++calls;
        return std::make_shared<std::string>("{\"app\":\"Safari\"}");
      });
      ASSERT_TRUE(result);
      texts[i] = *result;
    });
  }
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(calls, 1);
  for (const auto& text : texts) {
    EXPECT_EQ(text, texts[0]);
  }
}

}  // namespace
}  // namespace telemetry::testing
