// The timer-driven front of the resource-consumer source: a snapshot timer whose every tick
// makes the provider read all processes, and a report timer whose every tick takes the
// accumulated snapshot, maps it into one resource_consumer_event_t and hands it to the host's
// callback.
//
// Contract:
//  1. create refuses a snapshot interval below 2 seconds, logging "Snapshot interval must be
//     atleast a second" (an interval of 1 is refused too); nothing is made.
//  2. startListeningAt(report interval) returns at once. Its work on the source's serial queue
//     ("com.vasq.reourceConsumerEvents") sets the provider's snapshotCount to report ÷ snapshot
//     interval (truncated) and arms both timers without leeway: the first snapshot one snapshot
//     interval after the start, the first report one report interval after it. A report
//     interval of 0 or less is refused, and so is a second start: each logs an error and
//     changes nothing.
//  3. Every tick, the start and the stop run on the queue, one at a time; the callback is
//     called there, never on the thread that registered it. When both timers fall due together
//     either tick may run first.
//  4. A report without a snapshot or without any consumer to report logs "Could not create
//     resource consumer event." and calls no one; a period without a report is not made up.
//     A delivered record and its texts are valid only during the call: the source frees the
//     texts it made when the callback returns, whatever the callback did to the record. With an
//     empty callback slot the record is made and its texts freed without a call.
//  5. stopListening returns at once; once its work has run no tick runs and the slot is empty. A
//     tick queued before it still runs. The posted stop keeps the source alive until it has
//     run; the timers hold it only weakly.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>

#include "Common/Pelmora.h"
#include "Common/eventsSource.h"
#include "Common/repeatingTimer.h"
#include "ResourceConsumerEvents/resourceConsumerInfoProvider.h"

namespace Pelmora {

class ResourceConsumerEvents final
    : public IEventsSource<resource_consumer_event_t>,
      public std::enable_shared_from_this<ResourceConsumerEvents> {
 public:
  static std::shared_ptr<ResourceConsumerEvents> create(
      int64_t snapshotInterval, std::shared_ptr<IResourceConsumerInfoProvider> infoProvider,
      Callback callback);

  ResourceConsumerEvents(int64_t snapshotInterval,
                         std::shared_ptr<IResourceConsumerInfoProvider> infoProvider,
                         Callback callback);
  ~ResourceConsumerEvents() override;
  ResourceConsumerEvents(const ResourceConsumerEvents&) = delete;
  ResourceConsumerEvents& operator=(const ResourceConsumerEvents&) = delete;

  Callback eventCallback() const override { return m_eventCallback.load(); }
  void setEventCallback(Callback callback) override { m_eventCallback.store(callback); }

  bool startListeningAt(int64_t reportInterval) override;
  void stopListening() override;

  // The report tick.
  void forwarderTimerCallback();

 private:
  void start(int64_t reportInterval);
  void stop();

  std::atomic<Callback> m_eventCallback;
  std::atomic<bool> m_started{false};
  const int64_t m_snapshotInterval;
  const std::shared_ptr<IResourceConsumerInfoProvider> m_infoProvider;
  // On m_execQueue only.
  int64_t m_forwardInterval = 60;
  RepeatingTimer m_forwardTimer;
  RepeatingTimer m_snapshotTimer;
  dispatch_queue_t m_execQueue;
};

}  // namespace Pelmora
