/*
 * Converts the packaged consumers into the fixed-size C record. quorvEvent has appConsumerEvents
 * fill a vector of entries, then copies them into a zeroed record. The entries carry raw text
 * pointers that are copied along with them, so the texts must be freed through just one copy of
 * the record, with freeTexts.
 */
#include "ResourceConsumerEvents/resourceConsumerEventMapper.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Common/Logger.h"
#include "Common/cString.h"

// Ties kCapacity to the real array length, since both the memcpy in quorvEvent and the loop in
// freeTexts rely on it as their bound.
static_assert(sizeof(resource_consumer_event_t::app_resource_consumer) /
                  sizeof(app_resource_consumer_t) ==
              Pelmora::ResourceConsumerEventMapper::kCapacity);

namespace Pelmora {

float ResourceConsumerEventMapper::roundedPercent(double average) {
  // Beyond the float range (never a real average) the value is held at its edge.
  const float value = average >= FLT_MAX    ? FLT_MAX
                      : average <= -FLT_MAX ? -FLT_MAX
                                            : static_cast<float>(average);
  // 9.666666 becomes 966.6666, rounds to 967 and gives 9.67.
  return std::round(value * 100.0f) / 100.0f;
}

std::optional<std::vector<app_resource_consumer_t>> ResourceConsumerEventMapper::appConsumerEvents(
    const AppConsumers& consumers) {
  std::vector<app_resource_consumer_t> entries;
  for (const auto& consumer : consumers) {
    if (entries.size() == kCapacity) {
      Logger::logError("AppConsumer events exceed Quorv event capacity. Ignoring excess events.");
      // Goes on instead of leaving the loop so that each excess consumer logs its own line. The
      // capacity test comes first, so an excess consumer without attributes is logged as excess.
      continue;
    }
    const std::optional<AppConsumerInfo::Averages> averages = consumer->averages();
    if (!averages) {
      Logger::logInfo("Ignoring AppConsumer event with missing attributes.");
      continue;
    }
    app_resource_consumer_t entry;
    std::memset(&entry, 0, sizeof(entry));
    // Dereferencing here relies on averages() having given none for a consumer without attributes.
    entry.process_count = static_cast<uint32_t>(consumer->aggregatedAttributes()->appsCount);
    entry.cpu_usage_percent = roundedPercent(averages->cpuPercent);
    entry.memory_usage_percent = roundedPercent(averages->memoryPercent);
    entry.disk_io_bytes_sec = averages->diskIOBytesPerSec;
    entry.network_interface_bytes_sec = 0;
    entry.gpu_usage0 = roundedPercent(averages->gpuPercent0);
    entry.gpu_usage1 = roundedPercent(averages->gpuPercent1);
    entry.gpu_usage2 = roundedPercent(averages->gpuPercent2);
    entry.user = makeCString(consumer->user());
    entry.packageName = makeCString(consumer->packageName());
    entries.push_back(entry);
  }
  if (entries.empty()) {
    return std::nullopt;
  }
  return entries;
}

std::optional<resource_consumer_event_t> ResourceConsumerEventMapper::quorvEvent(
    const ResourceConsumerInfo& info) {
  const std::optional<std::vector<app_resource_consumer_t>> entries =
      appConsumerEvents(info.appConsumers());
  if (!entries) {
    return std::nullopt;
  }
  resource_consumer_event_t record;
  std::memset(&record, 0, sizeof(record));
  const double seconds = std::trunc(info.timestamp());
  // Converting a negative double to an unsigned integer is undefined, so a negative time becomes
  // 0, and so does NaN, which fails the comparison.
  record.timestamp = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  record.app_resource_consumer_count = static_cast<uint32_t>(entries->size());
  std::memcpy(record.app_resource_consumer, entries->data(),
              entries->size() * sizeof(app_resource_consumer_t));
  return record;
}

void ResourceConsumerEventMapper::freeTexts(resource_consumer_event_t& record) {
  // The count is held to the array's length so that a larger value in the record cannot lead the
  // loop past its end. As the pointers are nulled, a repeated call frees nothing twice.
  const uint32_t count = record.app_resource_consumer_count < kCapacity
                             ? record.app_resource_consumer_count
                             : static_cast<uint32_t>(kCapacity);
  for (uint32_t index = 0; index < count; ++index) {
    app_resource_consumer_t& entry = record.app_resource_consumer[index];
    std::free(entry.user);
    std::free(entry.packageName);
    entry.user = nullptr;
    entry.packageName = nullptr;
  }
}

}  // namespace Pelmora
