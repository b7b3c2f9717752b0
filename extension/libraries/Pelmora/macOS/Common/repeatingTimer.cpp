/*
 * Wraps a dispatch timer source and two ways of handing a std::function to a queue. A non-null
 * m_timer means armed: start sets it, stop clears it, and the destructor goes through stop.
 * postTask and runTask differ in who owns the task while it waits.
 */
#include "Common/repeatingTimer.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "Common/Logger.h"

namespace Pelmora {

namespace {

uint64_t Nanoseconds(double seconds) {
  return static_cast<uint64_t>(std::llround(seconds * static_cast<double>(NSEC_PER_SEC)));
}

}  // namespace

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start(dispatch_queue_t queue, double firstDelay, double interval,
                           std::function<void()> tick) {
  if (m_timer != nullptr) {
    return;
  }
  m_timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  const dispatch_time_t first =
      firstDelay > 0 ? dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(Nanoseconds(firstDelay)))
                     : DISPATCH_TIME_NOW;
  dispatch_source_set_timer(m_timer, first, Nanoseconds(interval), 0);
  dispatch_source_set_event_handler(m_timer, std::move(tick));
  // A dispatch source is created suspended, so no tick can run before its time and handler are
  // set.
  dispatch_resume(m_timer);
}

void RepeatingTimer::stop() {
  if (m_timer == nullptr) {
    return;
  }
  dispatch_source_cancel(m_timer);
  dispatch_release(m_timer);
  // Makes a repeated stop harmless and lets start arm a new timer.
  m_timer = nullptr;
}

// NaN fails the first comparison. Below 9e9 seconds the period stays under 9e18 nanoseconds, and
// 2^63 is about 9.22e18.
bool RepeatingTimer::validInterval(double seconds, const char* source) {
  // The upper bound keeps the period's nanoseconds within the timer's 63 bits; every 32-bit
  // number of seconds is below it.
  if (seconds > 0 && std::isfinite(seconds) && seconds < 9e9) {
    return true;
  }
  Logger::logError("%s: the interval %g is not a positive number of seconds; no scans are "
                   "started.",
                   source, seconds);
  return false;
}

void postTask(dispatch_queue_t queue, std::function<void()> task) {
  // The call returns before the task runs, so the task needs a heap copy, which the callback frees
  // after running it.
  auto* context = new std::function<void()>(std::move(task));
  dispatch_async_f(queue, context, [](void* pointer) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(pointer));
    (*owned)();
  });
}

void runTask(dispatch_queue_t queue, const std::function<void()>& task) {
  // The caller waits here, so its own task can be borrowed without a copy.
  dispatch_sync_f(queue, const_cast<std::function<void()>*>(&task), [](void* pointer) {
    (*static_cast<const std::function<void()>*>(pointer))();
  });
}

}  // namespace Pelmora
