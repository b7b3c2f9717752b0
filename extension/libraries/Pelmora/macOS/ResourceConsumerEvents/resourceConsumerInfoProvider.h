// The running state of the resource-consumer source between two reports: every snapshot is
// merged into one held snapshot, and a report takes it, consolidated into applications and cut
// down to the top consumers.
//
// Contract:
//  1. recordSnapshot reads every process on the caller's thread, then merges the reading into
//     the held snapshot on the provider's serial queue ("com.vasq.resourceConsumerInfoProvider
//     .snapshot"); the first reading after a report is held as it is, so a report of k
//     snapshots measures k - 1 intervals. A reading without any process is dropped.
//  2. tryGetPerfInfo takes the held snapshot (none remains) and gives it consolidated and then
//     filtered with the combined criterion, stamped with the time of packaging. Without a held
//     snapshot it logs "Missing last ResourceConsumer snapshot. ResourceConsumer event won't be
//     generated." at error level and gives none.
//  3. snapshotCount (60 until the source sets it) is stamped on every consumer a snapshot
//     makes. It may be read and written from any thread.
//  4. Both operations block their caller until their work on the queue is done; the queue never
//     waits for another. Safe for callers on several threads; the consolidator and the filter
//     are used only on the queue.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>
#include <optional>

#include "ResourceConsumerEvents/appConsumerConsolidator.h"
#include "ResourceConsumerEvents/appConsumerInfo.h"
#include "ResourceConsumerEvents/topAppConsumersFilter.h"

namespace Pelmora {

class IResourceConsumerInfoProvider {
 public:
  virtual ~IResourceConsumerInfoProvider() = default;

  virtual int64_t snapshotCount() const = 0;
  virtual void setSnapshotCount(int64_t count) = 0;
  virtual void recordSnapshot() = 0;
  virtual std::optional<ResourceConsumerInfo> tryGetPerfInfo() = 0;
};

class ResourceConsumerInfoProvider final : public IResourceConsumerInfoProvider {
 public:
  // The provider over every live process (ProcessInfo, ProcessResourceUsage,
  // ProcessNetworkUsage).
  static std::shared_ptr<ResourceConsumerInfoProvider> createWith(
      std::shared_ptr<IAppConsumerConsolidator> appConsumersConsolidator,
      std::shared_ptr<IAppConsumerFilter> topConsumersFilter);

  ResourceConsumerInfoProvider(AppConsumerInfoProvider appConsumerInfoProvider,
                               std::shared_ptr<IAppConsumerConsolidator> appConsumersConsolidator,
                               std::shared_ptr<IAppConsumerFilter> topConsumersFilter);
  ~ResourceConsumerInfoProvider() override;
  ResourceConsumerInfoProvider(const ResourceConsumerInfoProvider&) = delete;
  ResourceConsumerInfoProvider& operator=(const ResourceConsumerInfoProvider&) = delete;

  int64_t snapshotCount() const override { return m_snapshotCount.load(); }
  void setSnapshotCount(int64_t count) override { m_snapshotCount.store(count); }
  void recordSnapshot() override;
  std::optional<ResourceConsumerInfo> tryGetPerfInfo() override;

 private:
  ResourceConsumerInfo packagedForDelivery(const ResourceConsumerInfo& snapshot);

  std::atomic<int64_t> m_snapshotCount{60};
  const AppConsumerInfoProvider m_appConsumerInfoProvider;
  const std::shared_ptr<IAppConsumerFilter> m_topConsumersFilter;
  const std::shared_ptr<IAppConsumerConsolidator> m_appConsumersConsolidator;
  // On m_snapshotQueue only.
  std::optional<ResourceConsumerInfo> m_lastSnapshot;
  dispatch_queue_t m_snapshotQueue;
};

}  // namespace Pelmora
