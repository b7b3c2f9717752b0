// The shared application's event loop: launched once when the loop first runs, ended by a stop
// only once an event has been handled, from the main thread or any other.
#include <AppKit/AppKit.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingDelegate : public NSApplicationDelegate {
 public:
  void applicationDidFinishLaunching(const NSNotification& notification) override {
    Note(notification.name() == NSApplicationDidFinishLaunchingNotification ? "launched"
                                                                            : "wrong name");
    if (onLaunch) {
      onLaunch();
    }
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mutex);
    notes.push_back(what);
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex);
    return notes;
  }

  std::function<void()> onLaunch;
  std::mutex mutex;
  std::vector<std::string> notes;
};

std::shared_ptr<NSEvent> WakeEvent() {
  return NSEvent::otherEventWithType(NSEventTypeApplicationDefined, 0, 0, 0, 0, 0, nullptr, 0, 0,
                                     0);
}

void StopFromHere() {
  NSApplication* app = NSApplication::sharedApplication();
  app->stop(nullptr);
  app->postEvent(WakeEvent(), false);
}

// The first run of the process launches; later runs do not.
TEST(SharedApplication, LaunchesOnceWhenTheLoopFirstRunsAndStopsAfterAnEvent) {
  ASSERT_TRUE(NSThread::isMainThread());
  NSApplication* app = NSApplication::sharedApplication();
  auto delegate = std::make_shared<RecordingDelegate>();
  app->setDelegate(delegate);
  EXPECT_EQ(app->delegate(), delegate);
  // Main-queue work queued before the run comes before the launch.
  dispatch_async(dispatch_get_main_queue(), [&] { delegate->Note("queued before"); });
  delegate->onLaunch = [&] {
    delegate->Note(app->isRunning() ? "running" : "not running");
    StopFromHere();
  };
  EXPECT_FALSE(app->isRunning());
  app->run();
  EXPECT_FALSE(app->isRunning());
  EXPECT_EQ(delegate->Notes(), (std::vector<std::string>{"queued before", "launched", "running"}));

  // A second run: no launch; a stop from another thread, with its event, ends it.
  std::thread stopper;
  dispatch_async(dispatch_get_main_queue(), [&] {
    delegate->Note("second run");
    stopper = std::thread(StopFromHere);
  });
  app->run();
  stopper.join();
  EXPECT_EQ(delegate->Notes().back(), "second run");
  EXPECT_EQ(delegate->Notes().size(), 4u);
  app->setDelegate({});
}

TEST(SharedApplication, AStopTakesEffectOnlyWithTheNextEvent) {
  NSApplication* app = NSApplication::sharedApplication();
  std::vector<std::string> seen;
  dispatch_async(dispatch_get_main_queue(), [&] {
    app->stop(nullptr);
    // Neither the stop alone nor someone else's stop of the main loop ends the event loop.
    CFRunLoopStop(CFRunLoopGetMain());
    dispatch_async(dispatch_get_main_queue(), [&] {
      seen.push_back(app->isRunning() ? "still running" : "ended");
      app->postEvent(WakeEvent(), false);
    });
  });
  app->run();
  EXPECT_EQ(seen, std::vector<std::string>{"still running"});
  EXPECT_FALSE(app->isRunning());
}

TEST(SharedApplication, AnEventPostedBeforeTheRunWaitsForIt) {
  NSApplication* app = NSApplication::sharedApplication();
  // A stop while nothing runs is forgotten...
  app->stop(nullptr);
  app->postEvent(WakeEvent(), false);
  bool ranInside = false;
  dispatch_async(dispatch_get_main_queue(), [&] {
    ranInside = app->isRunning();
    // ...and the waiting event's pass ends the loop only after this stop.
    StopFromHere();
  });
  app->run();
  EXPECT_TRUE(ranInside);
  EXPECT_FALSE(app->isRunning());
}

TEST(SharedApplication, RunsOnlyOnTheMainThread) {
  bool returned = false;
  std::thread([&] {
    EXPECT_FALSE(NSThread::isMainThread());
    NSApplication::sharedApplication()->run();
    returned = true;
  }).join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(NSApplication::sharedApplication()->isRunning());
}

}  // namespace
