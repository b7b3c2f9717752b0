// The timer of a timer-driven source: a repeating dispatch timer on the source's serial queue,
// without leeway.
//
// Contract:
//  1. start, stop and the destructor are called on one serial queue of the owner (or, for the
//     destructor, wherever the owner is released); the tick runs on the queue given to start,
//     usually that one, never twice at once. A tick that comes due while one runs is merged
//     into the next.
//  2. start arms the timer: first after `firstDelay` seconds (0: at once), then every
//     `interval` seconds. A second start while running does nothing. stop cancels it: no tick
//     starts after stop has returned on the queue. The destructor stops.
//  3. validInterval is the one rule for a source's period: a positive, finite number of
//     seconds. Anything else would make a timer that fires without pause; it is refused with
//     one error line naming the source.
//  4. The tick must not own the timer's owner: capture it weakly.
//  5. postTask runs a task once on a queue, asynchronously (dispatch_async_f, the task its
//     context): the start and stop work of the timer-driven sources. runTask runs it there and
//     waits until it has run (dispatch_sync_f); never call it from that queue.
#pragma once

#include <dispatch/dispatch.h>

#include <functional>

namespace Pelmora {

class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start(dispatch_queue_t queue, double firstDelay, double interval,
             std::function<void()> tick);
  void stop();
  bool running() const { return m_timer != nullptr; }

  static bool validInterval(double seconds, const char* source);

 private:
  dispatch_source_t m_timer = nullptr;
};

void postTask(dispatch_queue_t queue, std::function<void()> task);
void runTask(dispatch_queue_t queue, const std::function<void()>& task);

}  // namespace Pelmora
