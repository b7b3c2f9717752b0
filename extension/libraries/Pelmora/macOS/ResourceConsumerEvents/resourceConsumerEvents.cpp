/*
 * Samples resource consumers on one timer and delivers a packaged event on another. Both timers
 * are started on the same serial queue to which startListeningAt and stopListening post their
 * work, so the provider and the timers are handled there in sequence. The source must be held by a
 * shared_ptr, because the posted tasks and the timer handlers take their references from it.
 */
#include "ResourceConsumerEvents/resourceConsumerEvents.h"

#include "Common/Logger.h"
#include "ResourceConsumerEvents/resourceConsumerEventMapper.h"

namespace Pelmora {

namespace {

constexpr const char* kSourceName = "ResourceConsumerEvents";
constexpr const char* kNoEvent = "Could not create resource consumer event.";

}  // namespace

std::shared_ptr<ResourceConsumerEvents> ResourceConsumerEvents::create(
    int64_t snapshotInterval, std::shared_ptr<IResourceConsumerInfoProvider> infoProvider,
    Callback callback) {
  // This also keeps zero out of the division in start.
  if (snapshotInterval < 2) {
    Logger::logError("Snapshot interval must be atleast a second");
    return nullptr;
  }
  if (!RepeatingTimer::validInterval(static_cast<double>(snapshotInterval), kSourceName)) {
    return nullptr;
  }
  return std::make_shared<ResourceConsumerEvents>(snapshotInterval, std::move(infoProvider),
                                                  callback);
}

ResourceConsumerEvents::ResourceConsumerEvents(
    int64_t snapshotInterval, std::shared_ptr<IResourceConsumerInfoProvider> infoProvider,
    Callback callback)
    : m_eventCallback(callback),
      m_snapshotInterval(snapshotInterval),
      m_infoProvider(std::move(infoProvider)),
      m_execQueue(dispatch_queue_create("com.vasq.reourceConsumerEvents", DISPATCH_QUEUE_SERIAL)) {}

ResourceConsumerEvents::~ResourceConsumerEvents() {
  // Both timers are stopped before the queue they were started on is released.
  m_forwardTimer.stop();
  m_snapshotTimer.stop();
  dispatch_release(m_execQueue);
}

bool ResourceConsumerEvents::startListeningAt(int64_t reportInterval) {
  if (!RepeatingTimer::validInterval(static_cast<double>(reportInterval), kSourceName)) {
    return false;
  }
  // exchange sets the flag and returns the old value in one step, so only one of two simultaneous
  // callers gets through. The interval is checked first so that an invalid one does not use up the
  // start.
  if (m_started.exchange(true)) {
    Logger::logError("ResourceConsumerEvents: the source is already started; a second start is "
                     "ignored.");
    return false;
  }
  auto self = shared_from_this();
  // The strong reference keeps the source alive until the task has run. Returning true means that
  // the start was queued, not that the timers are already running.
  postTask(m_execQueue, [self, reportInterval] { self->start(reportInterval); });
  return true;
}

void ResourceConsumerEvents::stopListening() {
  auto self = shared_from_this();
  postTask(m_execQueue, [self] { self->stop(); });
}

void ResourceConsumerEvents::start(int64_t reportInterval) {
  // Whole-number division: a report interval of 100 with snapshots every 30 gives 3, and one
  // shorter than the snapshot interval gives 0.
  m_infoProvider->setSnapshotCount(reportInterval / m_snapshotInterval);
  m_forwardInterval = reportInterval;
  // The timers belong to this object, so a strong pointer in their handlers could keep it alive
  // through its own members.
  std::weak_ptr<ResourceConsumerEvents> weak = weak_from_this();
  const double report = static_cast<double>(m_forwardInterval);
  const double snapshot = static_cast<double>(m_snapshotInterval);
  m_forwardTimer.start(m_execQueue, report, report, [weak] {
    if (auto source = weak.lock()) {
      source->forwarderTimerCallback();
    }
  });
  m_snapshotTimer.start(m_execQueue, snapshot, snapshot, [weak] {
    if (auto source = weak.lock()) {
      source->m_infoProvider->recordSnapshot();
    }
  });
}

void ResourceConsumerEvents::stop() {
  m_forwardTimer.stop();
  m_snapshotTimer.stop();
  // Clearing the callback makes any later forward deliver nothing. m_started stays set, so a
  // stopped source refuses another start.
  m_eventCallback.store(nullptr);
}

void ResourceConsumerEvents::forwarderTimerCallback() {
  const std::optional<ResourceConsumerInfo> info = m_infoProvider->tryGetPerfInfo();
  if (!info) {
    Logger::logError("%s", kNoEvent);
    return;
  }
  std::optional<resource_consumer_event_t> mapped = ResourceConsumerEventMapper::quorvEvent(*info);
  if (!mapped) {
    Logger::logError("%s", kNoEvent);
    return;
  }
  // The callback gets a copy: the texts are freed from the source's own record, whatever the
  // callback did to the one it was given.
  resource_consumer_event_t delivered = *mapped;
  // Loading once makes the null test and the call use the same pointer, even if the member changes
  // in between.
  if (const Callback callback = m_eventCallback.load()) {
    callback(&delivered);
  }
  // Runs even when there was no callback, since the texts were allocated during mapping. The early
  // returns above have none to free.
  ResourceConsumerEventMapper::freeTexts(*mapped);
}

}  // namespace Pelmora
