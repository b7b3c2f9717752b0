#include "tlmTask/taskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/sink.h"
#include "tlmTask/tlmTask.h"

namespace {

using namespace std::chrono_literals;
using telemetry::TaskQueue;

// A latch with a generous ceiling, so that a fault fails the case.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 20s, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

class CapturingSink final : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message& message) override {
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(message.NarrowText());
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(TaskQueue, ItemsFromManyThreadsAreHandledOnceEachInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::map<int, std::vector<int>> seen;  // touched by the handler only
  TaskQueue<std::pair<int, int>> queue([&](std::pair<int, int> item) {
    if (running.fetch_add(1) != 0) {
      overlapped = true;
    }
    seen[item.first].push_back(item.second);
    running.fetch_sub(1);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.AddTask({t, i});
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  queue.Drain();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (auto& [thread, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<size_t>(kPerThread)) << "thread " << thread;
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(items[i], i) << "thread " << thread;
    }
  }
}

TEST(TaskQueue, ItemsAddedWhileTheHandlerIsBlockedAreHandledInOrderByTheSameRun) {
  Gate first;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  TaskQueue<int> queue([&](int item) {
    if (item == 0) {
      first.Wait();
    }
    order.push_back(item);
    threads.push_back(std::this_thread::get_id());
  });
  queue.AddTask(0);
  for (int i = 1; i <= 1000; ++i) {
    queue.AddTask(i);
  }
  first.Open();
  queue.Drain();
  ASSERT_EQ(order.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_EQ(order[i], i);
  }
  for (auto id : threads) {
    ASSERT_EQ(id, threads.front()) << "one run handled them all";
  }
}

TEST(TaskQueue, DrainWaitsForEarlierItemsAndThenRefusesNewOnes) {
  Gate busy;
  std::atomic<int> handled{0};
  TaskQueue<std::shared_ptr<int>> queue([&](std::shared_ptr<int> item) {
    if (*item == 0) {
      busy.Wait();
    }
    ++handled;
  });
  queue.AddTask(std::make_shared<int>(0));
  queue.AddTask(std::make_shared<int>(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(10ms);
    busy.Open();
  });
  queue.Drain();
  EXPECT_EQ(handled, 2);
  opener.join();
  auto late = std::make_shared<int>(2);
  queue.AddTask(late);
  EXPECT_EQ(late.use_count(), 1) << "dropped at once";
  queue.Drain();  // a second drain of an idle queue returns at once
  EXPECT_EQ(handled, 2);
}

TEST(TaskQueue, DrainOfAnEmptyIdleQueueDoesNotWaitForTheHandler) {
  std::atomic<int> calls{0};
  TaskQueue<int> queue([&](int) { ++calls; }, quelt::task::GetDefaultExecutor());
  queue.Drain();
  EXPECT_EQ(calls, 0);
}

TEST(TaskQueue, DestroyingRightAfterAddingWaitsForThePendingRun) {
  std::atomic<int> handled{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> calledAfter{false};
  {
    TaskQueue<int> queue([&](int) {
      if (destroyed) {
        calledAfter = true;
      }
      std::this_thread::sleep_for(1ms);
      ++handled;
    });
    for (int i = 0; i < 10; ++i) {
      queue.AddTask(i);
    }
  }
  destroyed = true;
  EXPECT_EQ(handled, 10);
  EXPECT_FALSE(calledAfter);
}

TEST(TaskQueue, AThrowingHandlerIsLoggedAndTheQueueGoesOn) {
  auto sink = std::make_shared<CapturingSink>();
  telemetry::TaskQueueLog::s_logger->AddSink(sink);
  std::vector<int> handled;
  TaskQueue<int> queue([&](int item) {
    if (item == 2) {
      throw std::runtime_error("bad item");
    }
    if (item == 4) {
      throw 4;
    }
    handled.push_back(item);
  });
  for (int i = 1; i <= 5; ++i) {
    queue.AddTask(i);
  }
  // Not stuck in "processing": a later item is handled too.
  queue.AddTask(6);
  queue.Drain();
  telemetry::TaskQueueLog::s_logger->RemoveSink(sink);
  EXPECT_EQ(handled, (std::vector<int>{1, 3, 5, 6}));
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("bad item"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unknown exception"), std::string::npos) << lines[1];
}

TEST(TlmTask, GetExecutorReturnsTheSameSharedExecutor) {
  auto first = telemetry::TlmTask::GetExecutor();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, telemetry::TlmTask::GetExecutor());
  EXPECT_EQ(first, quelt::task::GetDefaultExecutor());
}

}  // namespace
