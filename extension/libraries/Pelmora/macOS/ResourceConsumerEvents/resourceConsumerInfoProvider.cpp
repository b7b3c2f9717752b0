#include "ResourceConsumerEvents/resourceConsumerInfoProvider.h"

#include "Common/Logger.h"
#include "Common/repeatingTimer.h"

namespace Pelmora {

std::shared_ptr<ResourceConsumerInfoProvider> ResourceConsumerInfoProvider::createWith(
    std::shared_ptr<IAppConsumerConsolidator> appConsumersConsolidator,
    std::shared_ptr<IAppConsumerFilter> topConsumersFilter) {
  return std::make_shared<ResourceConsumerInfoProvider>(AppConsumerInfoProvider::live(),
                                                        std::move(appConsumersConsolidator),
                                                        std::move(topConsumersFilter));
}

ResourceConsumerInfoProvider::ResourceConsumerInfoProvider(
    AppConsumerInfoProvider appConsumerInfoProvider,
    std::shared_ptr<IAppConsumerConsolidator> appConsumersConsolidator,
    std::shared_ptr<IAppConsumerFilter> topConsumersFilter)
    : m_appConsumerInfoProvider(std::move(appConsumerInfoProvider)),
      m_topConsumersFilter(std::move(topConsumersFilter)),
      m_appConsumersConsolidator(std::move(appConsumersConsolidator)),
      m_snapshotQueue(dispatch_queue_create("com.vasq.resourceConsumerInfoProvider.snapshot",
                                            DISPATCH_QUEUE_SERIAL)) {}

ResourceConsumerInfoProvider::~ResourceConsumerInfoProvider() { dispatch_release(m_snapshotQueue); }

void ResourceConsumerInfoProvider::recordSnapshot() {
  std::optional<AppConsumers> consumers = m_appConsumerInfoProvider.snapshot(snapshotCount());
  if (!consumers) {
    return;
  }
  ResourceConsumerInfo snapshot(std::move(*consumers), m_appConsumerInfoProvider.clock());
  runTask(m_snapshotQueue, [this, &snapshot] {
    if (!m_lastSnapshot) {
      m_lastSnapshot.emplace(std::move(snapshot));
    } else {
      m_lastSnapshot->aggregate(snapshot);
    }
  });
}

std::optional<ResourceConsumerInfo> ResourceConsumerInfoProvider::tryGetPerfInfo() {
  std::optional<ResourceConsumerInfo> packaged;
  runTask(m_snapshotQueue, [this, &packaged] {
    if (!m_lastSnapshot) {
      Logger::logError("Missing last ResourceConsumer snapshot. ResourceConsumer event won't be "
                       "generated.");
      return;
    }
    const ResourceConsumerInfo taken = std::move(*m_lastSnapshot);
    m_lastSnapshot.reset();
    packaged.emplace(packagedForDelivery(taken));
  });
  return packaged;
}

ResourceConsumerInfo ResourceConsumerInfoProvider::packagedForDelivery(
    const ResourceConsumerInfo& snapshot) {
  const AppConsumers consolidated = m_appConsumersConsolidator->consolidate(snapshot.appConsumers());
  AppConsumers selected =
      m_topConsumersFilter->select(AppConsumersSelectionCriteria::combined, consolidated);
  return ResourceConsumerInfo(std::move(selected), m_appConsumerInfoProvider.clock());
}

}  // namespace Pelmora
