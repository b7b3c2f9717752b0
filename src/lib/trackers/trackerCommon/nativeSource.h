// One source of the native module that a tracker registers at each start and unregisters at
// each stop, with the cache folder the source keeps its list of reported items in.
//
// Rules:
//  1. Start settles the folder that the tracker's cache-folder option names as
//     TrackerCacheFolder (cacheFolder.h) does (a refused folder logged, the built-in one used
//     instead) and calls `subscribe` with it, which registers the source through the
//     native-module monitor and returns the handler's connection. With no usable folder
//     `subscribe` is not called. Start answers Success when the handler is connected and
//     Unexpected otherwise (both failures are logged, by the folder's check or by the
//     native-module monitor), so that the tracker's next subscription tries again. Register
//     is the second half alone, for a tracker that has settled its folder itself.
//  2. Stop calls `unsubscribe` (the monitor's unregistration) and then disconnects the
//     handler, with the tracker's mutex released meanwhile: disconnecting waits for a running
//     handler, which may itself be waiting for that mutex in order to raise. The mutex is held
//     again when Stop returns.
//  3. The handler given to the monitor holds the tracker weakly (quelt::WeakMethod).
//  4. Calls come from the tracker's start and stop, which its own mutex orders; an instance is
//     not shared between threads otherwise. Destroying it disconnects the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/tracker.h"

namespace telemetry {

class NativeSource {
 public:
  using Subscribe = std::function<quelt::SignalConnection(const std::string& cacheFolder)>;

  TlmStatus Start(std::string_view configuredFolder,
                  const std::shared_ptr<quelt::log::Logger>& logger, const Subscribe& subscribe);
  TlmStatus Register(const std::string& cacheFolder, const Subscribe& subscribe);
  void Stop(Tracker::Lock& lock, const std::function<void()>& unsubscribe);

  // Disconnects the handler without unregistering the source (for the tracker's destructor).
  void Reset() { m_connection.Reset(); }

 private:
  quelt::SignalConnection m_connection;
};

}  // namespace telemetry
