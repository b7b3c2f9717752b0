// The C pair of the resource-consumer kind.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "ResourceConsumerEvents/appConsumerConsolidator.h"
#include "ResourceConsumerEvents/resourceConsumerEvents.h"
#include "ResourceConsumerEvents/resourceConsumerInfoProvider.h"
#include "ResourceConsumerEvents/topAppConsumersFilter.h"

namespace {
Pelmora::entry::Slot<Pelmora::ResourceConsumerEvents> s_resourceConsumerEvents;

// A report carries the top 10 applications by CPU, by memory and by disk.
constexpr int64_t kTopCount = 30;
}  // namespace

PELMORA_API bool registerResourceConsumerEventsCallback(
    resource_consumer_events_callback_t callback, uint32_t snapshotInterval,
    uint32_t reportInterval) {
  Pelmora::Logger::logDebug(":: registerResourceConsumptionEventsCallback");
  return s_resourceConsumerEvents.fill(
      [&] {
        auto consolidator = std::make_shared<Pelmora::AppConsumerConsolidator>();
        auto filter = std::make_shared<Pelmora::TopAppConsumersFilter>(kTopCount);
        auto provider = Pelmora::ResourceConsumerInfoProvider::createWith(consolidator, filter);
        return Pelmora::ResourceConsumerEvents::create(snapshotInterval, provider, callback);
      },
      [&](const auto& source) { return source->startListeningAt(reportInterval); });
}

PELMORA_API void unregisterResourceConsumerEventsCallback(void) {
  Pelmora::Logger::logDebug(":: unregisterResourceConsumerEventsCallback");
  s_resourceConsumerEvents.clear([](const auto& source) { source->stopListening(); });
}
