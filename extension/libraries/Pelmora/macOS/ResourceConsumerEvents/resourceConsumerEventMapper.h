// The packaged snapshot of a report period as the C record the host's callback receives.
//
// Contract:
//  1. Each consumer with attributes becomes one entry, in the order given: its sums divided by
//     its snapshotCount (by 1 when that is below 2), percents rounded to two decimals in 32-bit
//     arithmetic (R(9.666666) = 9.67), disk bytes per second rounded halves away from zero,
//     network 0, and its user and package name as texts made with makeCString.
//  2. A consumer without attributes takes no place ("Ignoring AppConsumer event with missing
//     attributes.", info); one beyond the fiftieth entry is dropped ("AppConsumer events exceed
//     Quorv event capacity. Ignoring excess events.", error, once for each).
//  3. quorvEvent gives none when no entry is filled. Otherwise the record is zero in every byte
//     but its timestamp (the packaging time in whole seconds, the fraction cut off), its count
//     and its entries: the device block stays zero and its texts null.
//  4. The texts of a record belong to whoever asked for it: freeTexts frees those of its
//     entries 0 to count - 1 and nulls them.
//  5. Pure functions but for logging and the texts' allocation; any thread.
#pragma once

#include <optional>
#include <vector>

#include "Common/PelmoraRecords.h"
#include "ResourceConsumerEvents/appConsumerInfo.h"

namespace Pelmora {

class ResourceConsumerEventMapper {
 public:
  static constexpr size_t kCapacity = 50;

  static std::optional<resource_consumer_event_t> quorvEvent(const ResourceConsumerInfo& info);
  static std::optional<std::vector<app_resource_consumer_t>> appConsumerEvents(
      const AppConsumers& consumers);
  static void freeTexts(resource_consumer_event_t& record);

  // Two decimals of an average, in the record's 32-bit arithmetic.
  static float roundedPercent(double average);
};

}  // namespace Pelmora
