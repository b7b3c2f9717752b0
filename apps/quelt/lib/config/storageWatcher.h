// Turns a storage's coarse change notice into the list of watched keys whose
// values changed, with their new values.
//
//   auto watcher = quelt::config::CreateStorageWatcher(options, {"Log/LogLevel"});
//   auto connection = watcher->ConnectWatchEvent(
//       [](const quelt::config::WatchedValues& changes) { ... });
//
// Nothing is read at creation: components read their initial values
// themselves, and every last value starts as None, so the first storage event
// reports every watched key that has a value then.
//
// Rules of the check, run on every storage event (whatever its value):
//  1. Each watched key is read, in the order the keys were given. A failed
//     read counts as "no value" (None); a stored None looks like a missing key.
//  2. A key is reported when its payload differs from the last one seen
//     (another alternative, or unequal contents); the source is not compared.
//     A key that loses its value is reported once, with a None value.
//  3. The changes of one check are reported together in one emission; an empty
//     list is never emitted.
//
// Threads: the check runs on the thread that delivered the storage event
// (for file storages an executor thread of their file watch). A mutex
// serialises checks; the watch event is emitted after it is released, so
// handlers may call back into the storage. Destroying the watcher waits until
// a running check has finished.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config/storage.h"

namespace quelt::config {

using WatchedValues = std::vector<std::pair<Key, Value>>;

class StorageWatcher {
 public:
  using WatchHandler = std::function<void(const WatchedValues& changes)>;

  virtual ~StorageWatcher();

  StorageWatcher(const StorageWatcher&) = delete;
  StorageWatcher& operator=(const StorageWatcher&) = delete;

  // Never fails; resetting or destroying the connection disconnects.
  virtual expected<SignalConnection, std::error_code> ConnectWatchEvent(WatchHandler handler);

  // The handler connected to the storage; not called by users.
  void UnderlyingStorageEvent(StorageEvent event);

 protected:
  // Reached through CreateStorageWatcher only.
  StorageWatcher(std::shared_ptr<Storage> storage, std::vector<Key> keys);

 private:
  const std::shared_ptr<Storage> m_storage;
  SignalConnection m_storageConnection;
  std::mutex m_mutex;
  WatchedValues m_watched;  // (key, last value seen)
  Signal<const WatchedValues&> m_watchSignal;
};

// A watcher of `keys` in `storage`. If the storage refuses the event
// connection (or is empty), the watcher exists but never reports anything.
std::shared_ptr<StorageWatcher> CreateStorageWatcher(std::shared_ptr<Storage> storage,
                                                     std::vector<Key> keys);

}  // namespace quelt::config
