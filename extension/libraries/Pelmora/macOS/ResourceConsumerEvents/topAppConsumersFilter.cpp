#include "ResourceConsumerEvents/topAppConsumersFilter.h"

#include <algorithm>

#include "Common/Logger.h"

namespace Pelmora {

namespace {

template <typename Value>
AppConsumers Ranking(const AppConsumers& consumers, Value (*average)(const AppConsumerInfo&)) {
  std::vector<std::pair<Value, std::shared_ptr<AppConsumerInfo>>> ranked;
  for (const auto& consumer : consumers) {
    if (!consumer->aggregatedAttributes()) {
      Logger::logError("Ignoring app consumer with missing averaged attributes. { package: %s, "
                       "pid: %lld, ppid: %lld, user: %s }",
                       consumer->packageName().c_str(), static_cast<long long>(consumer->pid()),
                       static_cast<long long>(consumer->ppid()), consumer->user().c_str());
      continue;
    }
    const Value value = average(*consumer);
    if (value > 0) {
      ranked.emplace_back(value, consumer);
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  AppConsumers ranking;
  ranking.reserve(ranked.size());
  for (auto& entry : ranked) {
    ranking.push_back(std::move(entry.second));
  }
  return ranking;
}

}  // namespace

std::optional<AppConsumersSelectionCriteria> toSelectionCriteria(int64_t number) {
  if (number < 0 || number > 4) {
    return std::nullopt;
  }
  return static_cast<AppConsumersSelectionCriteria>(number);
}

double TopAppConsumersFilter::averageCpu(const AppConsumerInfo& consumer) {
  return consumer.averages()->cpuPercent;
}

double TopAppConsumersFilter::averageMemory(const AppConsumerInfo& consumer) {
  return consumer.averages()->memoryPercent;
}

uint64_t TopAppConsumersFilter::averageDisk(const AppConsumerInfo& consumer) {
  return consumer.averages()->diskIOBytesPerSec;
}

uint64_t TopAppConsumersFilter::averageNetwork(const AppConsumerInfo&) { return 0; }

AppConsumers TopAppConsumersFilter::select(AppConsumersSelectionCriteria criterion,
                                           const AppConsumers& consumers) {
  AppConsumers selected;
  switch (criterion) {
    case AppConsumersSelectionCriteria::cpu:
      selected = Ranking(consumers, &averageCpu);
      break;
    case AppConsumersSelectionCriteria::memory:
      selected = Ranking(consumers, &averageMemory);
      break;
    case AppConsumersSelectionCriteria::disk:
      selected = Ranking(consumers, &averageDisk);
      break;
    case AppConsumersSelectionCriteria::network:
      selected = Ranking(consumers, &averageNetwork);
      break;
    case AppConsumersSelectionCriteria::combined:
      selected = topInEach(consumers, m_topCount / 3);
      break;
  }
  m_addedElements.clear();
  return selected;
}

AppConsumers TopAppConsumersFilter::topInEach(const AppConsumers& consumers, int64_t count) {
  AppConsumers result;
  if (count < 1) {
    // The rankings are still made, so that each logs the consumers it leaves out.
    count = 0;
  }
  const AppConsumers rankings[] = {Ranking(consumers, &averageCpu),
                                   Ranking(consumers, &averageMemory),
                                   Ranking(consumers, &averageDisk)};
  for (const AppConsumers& ranking : rankings) {
    const size_t take = std::min(ranking.size(), static_cast<size_t>(count));
    for (size_t index = 0; index < take; ++index) {
      if (m_addedElements.insert(ranking[index]).second) {
        result.push_back(ranking[index]);
      }
    }
  }
  return result;
}

}  // namespace Pelmora
