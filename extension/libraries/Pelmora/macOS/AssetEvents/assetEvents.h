// The asset source: at a fixed interval a snapshot of the computer's asset data
// (assetInfoProvider.h) handed to the host's callback as one asset_event_t.
//
// Contract:
//  1. startListening and stopListening return at once; their work, every snapshot and every
//     callback run on the source's serial queue "assetEventsQueue", one at a time.
//  2. The first snapshot comes after the interval or after 60 seconds, whichever is shorter,
//     then one every interval; a start while running replaces the running timer. An interval
//     that is not positive is refused with one error line (its timer would fire without pause):
//     startListening then answers false.
//  3. The record's texts live only during the callback. After stopListening's work has run no
//     snapshot is taken and no callback is made.
//  4. Snapshots hold the source weakly: a source released between them takes no more.
#pragma once

#include <dispatch/dispatch.h>

#include <memory>

#include "AssetEvents/assetInfoProvider.h"
#include "Common/Pelmora.h"
#include "Common/repeatingTimer.h"

namespace Pelmora {

class AssetEvents : public std::enable_shared_from_this<AssetEvents> {
 public:
  static constexpr double kLongestFirstDelay = 60;

  AssetEvents(std::shared_ptr<IAssetInfoProvider> provider, int64_t intervalSeconds);
  ~AssetEvents();
  AssetEvents(const AssetEvents&) = delete;
  AssetEvents& operator=(const AssetEvents&) = delete;

  bool startListening(asset_events_callback_t callback);
  void stopListening();

 private:
  void tick();

  const std::shared_ptr<IAssetInfoProvider> m_provider;
  const int64_t m_interval;

  // On the queue only.
  asset_events_callback_t m_assetEventCallback = nullptr;
  RepeatingTimer m_timer;

  dispatch_queue_t m_execQueue;
};

}  // namespace Pelmora
