/*
 * Checks the workspace notifications from the observer's side by driving the control functions and
 * comparing what each observer heard. The fixture's logs serve both as recorders and as observer
 * identities on the process-wide center. Further tests cover removal while a handler runs, on
 * another thread or from within itself, and the lookup of running processes.
 */
#include <AppKit/AppKit.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appkit/Control.h"

namespace {

namespace control = platform::appkit::control;

NSNotificationCenter* Center() { return NSWorkspace::sharedWorkspace()->notificationCenter(); }

std::string Text(CFStringRef s) { return CFStringGetCStringPtr(s, kCFStringEncodingUTF8); }

// What one observer heard: "<name> <pid>" or "<name>".
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;

  // The handler holds a plain pointer to this log, so the subscription must be removed before the
  // log is destroyed.
  NSNotificationCenter::Handler Handler() {
    return [this](const NSNotification& n) {
      std::string line = Text(n.name());
      if (n.userInfo() != nullptr) {
        // Null when the entry is absent or of another type; the line then holds the name alone.
        auto app = std::dynamic_pointer_cast<const NSRunningApplication>(
            n.userInfo()->objectForKey(NSWorkspaceApplicationKey));
        if (app) {
          line += " " + std::to_string(app->processIdentifier());
        }
      }
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // Empties the log, so each check sees only what came after the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

class Workspace : public ::testing::Test {
 protected:
  void TearDown() override {
    // The center outlives the fixture, so subscriptions left in it would call into destroyed logs.
    // Removing an observer that has none does nothing.
    for (const void* o : {&m_a, &m_b, &m_c}) {
      Center()->removeObserver(o);
    }
    control::Reset();
  }
  Log m_a, m_b, m_c;
};

TEST_F(Workspace, ObserversHearTheirNamesInTheOrderPosted) {
  Center()->addObserver(&m_a, m_a.Handler(), NSWorkspaceDidActivateApplicationNotification,
                        nullptr);
  Center()->addObserver(&m_b, m_b.Handler(), nullptr, nullptr);
  Center()->addObserver(&m_c, m_c.Handler(), NSWorkspaceWillSleepNotification,
                        NSWorkspace::sharedWorkspace());
  Center()->addObserver(&m_c, m_c.Handler(), NSWorkspaceDidWakeNotification, &m_c);

  control::ActivateApplication(101);
  control::ActivateApplication(101);  // no change, nothing posted
  // Posts two notifications, the deactivation of 101 before the activation of 202; only the
  // observer of every name hears both.
  control::ActivateApplication(202);
  control::DeactivateApplication();
  control::WillSleep();
  control::DidWake();
  EXPECT_EQ(control::ActiveApplication(), std::nullopt);

  using V = std::vector<std::string>;
  EXPECT_EQ(m_a.Take(), (V{"NSWorkspaceDidActivateApplicationNotification 101",
                           "NSWorkspaceDidActivateApplicationNotification 202"}));
  EXPECT_EQ(m_b.Take(), (V{"NSWorkspaceDidActivateApplicationNotification 101",
                           "NSWorkspaceDidDeactivateApplicationNotification 101",
                           "NSWorkspaceDidActivateApplicationNotification 202",
                           "NSWorkspaceDidDeactivateApplicationNotification 202",
                           "NSWorkspaceWillSleepNotification", "NSWorkspaceDidWakeNotification"}));
  // The wake subscription named another sender.
  EXPECT_EQ(m_c.Take(), (V{"NSWorkspaceWillSleepNotification"}));

  // Removing one name leaves the observer's other names, and a subscription to every name.
  Center()->addObserver(&m_c, m_c.Handler(), NSWorkspaceDidWakeNotification, nullptr);
  // Two wake subscriptions of this observer remain, but the one naming another sender still hears
  // nothing, so the next wake adds a single line.
  Center()->removeObserver(&m_c, NSWorkspaceWillSleepNotification, nullptr);
  Center()->removeObserver(&m_b, NSWorkspaceWillSleepNotification, nullptr);
  control::WillSleep();
  control::DidWake();
  EXPECT_EQ(m_c.Take(), (V{"NSWorkspaceDidWakeNotification"}));
  EXPECT_EQ(m_b.Take(), (V{"NSWorkspaceWillSleepNotification", "NSWorkspaceDidWakeNotification"}));
  Center()->removeObserver(&m_a);
  control::ActivateApplication(404);
  EXPECT_TRUE(m_a.Take().empty());
}

// One thread posts and is held inside the handler while another removes the observer.
TEST_F(Workspace, RemovalWaitsForAHandlerRunningElsewhere) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handlerDone{false};
  std::atomic<int> calls{0};
  Center()->addObserver(
      &m_a,
      [&](const NSNotification&) {
        // Only the first call signals, as setting a promise twice throws.
        if (calls++ == 0) {
          entered.set_value();
          released.wait();
          // Gives a removal that does not wait time to return early, which the check of
          // `handlerDone` would then catch.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          handlerDone = true;
        }
      },
      NSWorkspaceWillSleepNotification, nullptr);
  std::thread poster([] { control::WillSleep(); });
  // The removal must not begin before the handler is running, or it would have nothing to wait
  // for.
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    Center()->removeObserver(&m_a);
    removed = true;
  });
  release.set_value();
  remover.join();
  EXPECT_TRUE(handlerDone);  // the removal returned only after the handler had
  EXPECT_TRUE(removed);
  poster.join();
  // Posted after the removal, so the count must stay at the one call made earlier.
  control::WillSleep();
  EXPECT_EQ(calls, 1);
}

TEST_F(Workspace, AHandlerMayRemoveItselfAndPostAgain) {
  int calls = 0;
  Center()->addObserver(
      &m_a,
      [&](const NSNotification&) {
        ++calls;
        // Runs inside the very call it removes, so it returns only because the center does not
        // wait for the calling thread.
        Center()->removeObserver(&m_a);
        control::DidWake();  // reaches the others, not this one
      },
      NSWorkspaceWillSleepNotification, nullptr);
  Center()->addObserver(&m_b, m_b.Handler(), NSWorkspaceDidWakeNotification, nullptr);
  // The first post calls the handler, which removes itself and posts one wake; the second finds no
  // subscription, leaving one call and one wake line.
  control::WillSleep();
  control::WillSleep();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m_b.Take().size(), 1u);
}

TEST(RunningApplication, OnlyForAProcessThatRuns) {
  auto self = NSRunningApplication::runningApplicationWithProcessIdentifier(getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->processIdentifier(), getpid());
  const pid_t child = fork();
  if (child == 0) {
    // Leaves without the exit handlers and buffered output inherited from the test process.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // An exited child keeps its pid until it is waited for, and would still be found as running.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(child), nullptr);
  EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(0), nullptr);
}

}  // namespace
