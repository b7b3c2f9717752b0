#include "config/storageWatcher.h"

namespace quelt::config {

StorageWatcher::StorageWatcher(std::shared_ptr<Storage> storage, std::vector<Key> keys)
    : m_storage(std::move(storage)) {
  m_watched.reserve(keys.size());
  for (Key& key : keys) {
    m_watched.emplace_back(std::move(key), Value());
  }
  if (m_storage) {
    // The handler refers to the watcher without owning it; the destructor
    // disconnects it before anything else is released.
    auto connected = m_storage->ConnectStorageEvent(
        [this](StorageEvent event) { UnderlyingStorageEvent(event); });
    if (connected) {
      m_storageConnection = std::move(*connected);
    }
  }
}

StorageWatcher::~StorageWatcher() {
  m_storageConnection.Reset();
}

expected<SignalConnection, std::error_code> StorageWatcher::ConnectWatchEvent(
    WatchHandler handler) {
  return m_watchSignal.Connect(std::move(handler));
}

void StorageWatcher::UnderlyingStorageEvent(StorageEvent) {
  WatchedValues changes;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [key, last] : m_watched) {
      auto read = m_storage->ReadValue(key);
      if (!read || read->IsNone()) {
        if (!last.IsNone()) {
          last = Value();
          changes.emplace_back(key, Value());
        }
      } else if (!(*read == last)) {
        last = std::move(*read);
        changes.emplace_back(key, last);
      }
    }
  }
  if (!changes.empty()) {
    m_watchSignal.Emit(changes);
  }
}

std::shared_ptr<StorageWatcher> CreateStorageWatcher(std::shared_ptr<Storage> storage,
                                                     std::vector<Key> keys) {
  struct Made final : StorageWatcher {
    Made(std::shared_ptr<Storage> s, std::vector<Key> k)
        : StorageWatcher(std::move(s), std::move(k)) {}
  };
  return std::make_shared<Made>(std::move(storage), std::move(keys));
}

}  // namespace quelt::config
