#include "ResourceConsumerEvents/appConsumerConsolidator.h"

#include <unordered_map>

#include "Common/Logger.h"

namespace Pelmora {

AppConsumers AppConsumerConsolidator::consolidate(const AppConsumers& consumers) const {
  std::vector<std::shared_ptr<ProcessTreeRepresentable>> copies;
  copies.reserve(consumers.size());
  for (const auto& consumer : consumers) {
    copies.push_back(std::make_shared<AppConsumerInfo>(*consumer));
  }
  const std::unique_ptr<ProcessTree> tree = ProcessTree::build(copies);
  if (!tree) {
    Logger::logError("Could not create process tree. App consumer consolidation failed.");
    return consumers;
  }
  tree->rollUp();

  AppConsumers merged;
  std::unordered_map<std::string, size_t> byKey;
  for (const ProcessTree* node : tree->flatten()) {
    auto consumer = std::static_pointer_cast<AppConsumerInfo>(node->representedObject());
    const auto [found, added] =
        byKey.try_emplace(consumer->user() + ":" + consumer->packageName(), merged.size());
    if (added) {
      merged.push_back(std::move(consumer));
    } else if (consumer->aggregatedAttributes()) {
      merged[found->second]->aggregate(*consumer->aggregatedAttributes());
    }
  }
  return merged;
}

}  // namespace Pelmora
