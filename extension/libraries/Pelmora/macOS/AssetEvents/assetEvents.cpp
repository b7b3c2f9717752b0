#include "AssetEvents/assetEvents.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Common/cString.h"

namespace Pelmora {

AssetEvents::AssetEvents(std::shared_ptr<IAssetInfoProvider> provider, int64_t intervalSeconds)
    : m_provider(std::move(provider)),
      m_interval(intervalSeconds),
      m_execQueue(dispatch_queue_create("assetEventsQueue", DISPATCH_QUEUE_SERIAL)) {}

AssetEvents::~AssetEvents() {
  m_timer.stop();
  dispatch_release(m_execQueue);
}

bool AssetEvents::startListening(asset_events_callback_t callback) {
  if (!RepeatingTimer::validInterval(static_cast<double>(m_interval), "AssetEvents")) {
    return false;
  }
  std::weak_ptr<AssetEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, callback] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->m_assetEventCallback = callback;
    self->m_timer.stop();
    const double interval = static_cast<double>(self->m_interval);
    self->m_timer.start(self->m_execQueue, std::min(interval, kLongestFirstDelay), interval,
                        [weak] {
                          if (auto source = weak.lock()) {
                            source->tick();
                          }
                        });
  });
  return true;
}

void AssetEvents::stopListening() {
  std::weak_ptr<AssetEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak] {
    if (auto self = weak.lock()) {
      self->m_timer.stop();
      self->m_assetEventCallback = nullptr;
    }
  });
}

void AssetEvents::tick() {
  if (!m_provider || m_assetEventCallback == nullptr) {
    return;
  }
  const AssetInfo snapshot = m_provider->getAssertInfo();
  asset_event_t record;
  std::memset(&record, 0, sizeof(record));
  record.memoryBytes = snapshot.memoryBytes;
  record.processor = makeCString(snapshot.processor);
  record.firmwareVersion = makeCString(snapshot.firmwareVersion);
  record.systemType = makeCString(snapshot.systemType);
  record.timeZone = makeCString(snapshot.timeZone);
  record.diskFreeSpace = snapshot.diskFreeSpaceMb;
  record.diskFreeSpacePercentage = snapshot.diskFreeSpacePercentage;
  m_assetEventCallback(&record);
  std::free(record.processor);
  std::free(record.firmwareVersion);
  std::free(record.systemType);
  std::free(record.timeZone);
}

}  // namespace Pelmora
