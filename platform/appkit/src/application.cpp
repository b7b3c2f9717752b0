// The shared application: its event loop over the main run loop and the main queue.
#include <AppKit/AppKit.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "appkit/Control.h"

const NSNotificationName NSApplicationDidFinishLaunchingNotification =
    CFSTR("NSApplicationDidFinishLaunchingNotification");

bool NSThread::isMainThread() {
  return ::gettid() == ::getpid();
}

std::shared_ptr<NSEvent> NSEvent::otherEventWithType(NSEventType type, double, double,
                                                     unsigned long, double, long, const void*,
                                                     short subtype, long data1, long data2) {
  return std::shared_ptr<NSEvent>(new NSEvent(type, subtype, data1, data2));
}

struct NSApplication::State {
  mutable std::mutex mutex;
  std::weak_ptr<NSApplicationDelegate> delegate;
  std::deque<std::shared_ptr<NSEvent>> events;
  bool running = false;
  bool stopRequested = false;
  bool ended = false;  // the running loop is to end; set on the main thread only
  bool launched = false;
};

NSApplication::NSApplication() : m_state(std::make_unique<State>()) {}

NSApplication::~NSApplication() = default;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* application = new NSApplication();
  return application;
}

void NSApplication::setDelegate(std::weak_ptr<NSApplicationDelegate> delegate) {
  std::lock_guard lock(m_state->mutex);
  m_state->delegate = std::move(delegate);
}

std::shared_ptr<NSApplicationDelegate> NSApplication::delegate() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->delegate.lock();
}

bool NSApplication::isRunning() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->running;
}

void NSApplication::FinishLaunching() {
  if (auto delegate = this->delegate()) {
    delegate->applicationDidFinishLaunching(
        NSNotification(NSApplicationDidFinishLaunchingNotification, this, nullptr));
  }
}

void NSApplication::run() {
  if (!NSThread::isMainThread()) {
    return;
  }
  size_t waiting = 0;
  bool launch = false;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running) {
      return;  // already in the loop: a nested run is not ours to serve
    }
    m_state->running = true;
    m_state->stopRequested = false;
    m_state->ended = false;
    launch = !m_state->launched;
    m_state->launched = true;
    waiting = m_state->events.size();
  }
  if (launch) {
    dispatch_async(dispatch_get_main_queue(), [this] { FinishLaunching(); });
  }
  // Events posted before the loop ran: one pass each, as if posted now.
  for (size_t i = 0; i < waiting; ++i) {
    dispatch_async(dispatch_get_main_queue(), [this] { HandleEvent(); });
  }
  for (;;) {
    CFRunLoopRun();
    std::lock_guard lock(m_state->mutex);
    if (m_state->ended) {
      m_state->running = false;
      m_state->stopRequested = false;
      m_state->ended = false;
      return;
    }
  }
}

void NSApplication::stop(const void*) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->running) {
    m_state->stopRequested = true;
  }
}

void NSApplication::postEvent(std::shared_ptr<NSEvent> event, bool atStart) {
  if (!event) {
    return;
  }
  bool running = false;
  {
    std::lock_guard lock(m_state->mutex);
    if (atStart) {
      m_state->events.push_front(std::move(event));
    } else {
      m_state->events.push_back(std::move(event));
    }
    running = m_state->running;
  }
  // Without a running loop the event waits: run() gives it its pass.
  if (running) {
    dispatch_async(dispatch_get_main_queue(), [this] { HandleEvent(); });
  }
}

void NSApplication::HandleEvent() {
  std::shared_ptr<NSEvent> event;
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running || m_state->ended || m_state->events.empty()) {
      return;
    }
    event = std::move(m_state->events.front());
    m_state->events.pop_front();
  }
  // Application-defined events carry nothing for the stand-in to act on: they only wake it.
  (void)event;
  std::lock_guard lock(m_state->mutex);
  if (m_state->stopRequested) {
    m_state->ended = true;
    CFRunLoopStop(CFRunLoopGetMain());
  }
}

namespace platform::appkit::control {

void ForgetLaunch() {
  NSApplication::sharedApplication()->ForgetLaunch();
}

}  // namespace platform::appkit::control

void NSApplication::ForgetLaunch() {
  std::lock_guard lock(m_state->mutex);
  m_state->launched = false;
}
