// The C pair of the asset kind.
#include "AssetEvents/assetEvents.h"
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "Common/ioRegistry.h"

namespace {
Pelmora::entry::Slot<Pelmora::AssetEvents> s_assetEvents;
}

PELMORA_API bool registerAssetEventsCallback(asset_events_callback_t callback,
                                             uint32_t interval) {
  Pelmora::Logger::logDebug("::registerAssetEventsCallback");
  if (callback == nullptr) {
    // A source without a callback would take snapshots for nobody.
    Pelmora::Logger::logError("registerAssetEventsCallback: a null callback is refused.");
    return false;
  }
  return s_assetEvents.fill(
      [&] {
        using namespace Pelmora;
        auto commandRunner = std::make_shared<CommandRunner>();
        auto fileSystemInfoProvider = std::make_shared<FileSystemPerfInfoProvider>();
        auto ioRegistry = std::make_shared<IORegistry>();
        auto mediaInfoProvider = std::make_shared<MediaDevicePerfInfoProvider>(ioRegistry);
        auto provider = std::make_shared<AssetInfoProvider>(commandRunner, mediaInfoProvider,
                                                            fileSystemInfoProvider);
        return std::make_shared<AssetEvents>(provider, interval);
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterAssetEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterAssetEventsCallback");
  s_assetEvents.clear([](const auto& source) { source->stopListening(); });
}
