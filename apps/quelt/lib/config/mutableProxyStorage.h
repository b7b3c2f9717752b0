// A storage that forwards every operation to an inner storage that can be
// replaced at any time, keeping its own subscribers across replacements.
//
// File storages are proxies: a reload swaps a fresh memory storage in, and
// everybody who holds the file storage sees the new content without
// subscribing again.
//
// Rules:
//  1. Iterate, ReadValue and WriteValue copy the inner reference under a
//     shared lock and call the inner storage outside it, returning its result
//     unchanged; without an inner storage they answer Error::NotFound. The
//     proxy's own flags are not consulted. An operation that started before a
//     ChangeStorage completes on the storage it started with.
//  2. Subscribers receive one StorageEvent::Changed per ChangeStorage (also
//     for an empty storage and for the storage already held) and every event
//     of the current inner storage with its value unchanged; events of a
//     replaced inner storage no longer arrive once ChangeStorage returns.
//  3. ChangeStorage calls are serialised; the later one wins, and each emits
//     its own Changed event on the calling thread, after the lock is released.
//     The previous inner storage is disconnected and released outside the
//     lock, so a subscriber that reads the proxy from inside a forwarded event
//     never waits for a concurrent ChangeStorage.
//  4. An inner storage that refuses ConnectStorageEvent is still used; its
//     events are simply not forwarded.
#pragma once

#include <memory>
#include <shared_mutex>

#include "config/storage.h"

namespace quelt::config {

class MutableProxyStorage : public Storage {
 public:
  // An empty name becomes "MutableProxyStorage". A given inner storage is
  // connected at once (its Changed event reaches nobody yet).
  explicit MutableProxyStorage(std::shared_ptr<Storage> inner = {}, PlatformString name = {},
                               StorageFlags flags = {});
  ~MutableProxyStorage() override;

  // Replaces the inner storage (may be empty) and emits StorageEvent::Changed.
  void ChangeStorage(std::shared_ptr<Storage> inner);

  expected<StorageIterator, std::error_code> Iterate(const Key& key) override;
  expected<Value, std::error_code> ReadValue(const Key& key) override;
  expected<void, std::error_code> WriteValue(const Key& key, const Value& value) override;
  // Never fails.
  expected<SignalConnection, std::error_code> ConnectStorageEvent(
      StorageEventHandler handler) override;

 private:
  std::shared_ptr<Storage> GetInner();

  std::shared_mutex m_lock;
  std::shared_ptr<Storage> m_inner;
  SignalConnection m_innerConnection;
  Signal<StorageEvent> m_signal;
};

}  // namespace quelt::config
