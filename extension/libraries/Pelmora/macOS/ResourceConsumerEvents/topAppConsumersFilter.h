// The heaviest applications of a snapshot: rankings by averaged CPU, memory, disk or network
// use, and the combined selection that a resource-consumer report carries.
//
// Contract:
//  1. A consumer's averaged value is its summed attribute divided by its snapshotCount (by 1
//     when that is below 2); the disk average is rounded to a whole number of bytes per second,
//     halves away from zero. A ranking holds the consumers whose averaged value is above 0,
//     largest first, equal values in the order given; it is never cut. Network transfer is not
//     measured, so the network ranking is always empty.
//  2. A consumer without attributes takes part in no ranking; each ranking that meets it logs
//     "Ignoring app consumer with missing averaged attributes. { package: %@, pid: %d, ppid:
//     %d, user: %@ }" at error level.
//  3. The combined selection takes the first topCount / 3 of the CPU, then the memory, then the
//     disk ranking, each consumer once: one already taken is skipped, not replaced. It holds at
//     most topCount consumers (CPU picks first, then memory, then disk, each in rank order).
//  4. select returns the consumers given (not copies). One caller at a time: the set of the
//     consumers taken lives only during a combined selection.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "ResourceConsumerEvents/appConsumerInfo.h"

namespace Pelmora {

enum class AppConsumersSelectionCriteria : int64_t {
  cpu = 0,
  memory = 1,
  disk = 2,
  network = 3,
  combined = 4,
};

// The criterion of a number; none outside 0 to 4.
std::optional<AppConsumersSelectionCriteria> toSelectionCriteria(int64_t number);

class IAppConsumerFilter {
 public:
  virtual ~IAppConsumerFilter() = default;

  virtual int64_t topCount() const = 0;
  virtual void setTopCount(int64_t topCount) = 0;
  virtual AppConsumers select(AppConsumersSelectionCriteria criterion,
                              const AppConsumers& consumers) = 0;
};

class TopAppConsumersFilter final : public IAppConsumerFilter {
 public:
  explicit TopAppConsumersFilter(int64_t topCount) : m_topCount(topCount) {}

  int64_t topCount() const override { return m_topCount; }
  void setTopCount(int64_t topCount) override { m_topCount = topCount; }
  AppConsumers select(AppConsumersSelectionCriteria criterion,
                      const AppConsumers& consumers) override;

  // The averaged values of rule 1.
  static double averageCpu(const AppConsumerInfo& consumer);
  static double averageMemory(const AppConsumerInfo& consumer);
  static uint64_t averageDisk(const AppConsumerInfo& consumer);
  static uint64_t averageNetwork(const AppConsumerInfo& consumer);

 private:
  AppConsumers topInEach(const AppConsumers& consumers, int64_t count);

  int64_t m_topCount;
  std::unordered_set<std::shared_ptr<AppConsumerInfo>, AppConsumerInfo::IdentityHash,
                     AppConsumerInfo::IdentityEqual>
      m_addedElements;
};

}  // namespace Pelmora
