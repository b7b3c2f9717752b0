// A storage held in memory: a hash map under a reader/writer lock.
//
// It holds the content of every loaded configuration file (read-only) and
// serves as a writable stand-by storage. Keys are hashed and compared without
// regard to letter case, so two keys that differ only in case are one entry;
// the stored key keeps the spelling of its first insertion. Listing children
// (Iterate) compares segments with case.
//
// Threads and locks:
//  1. ReadValue and every open iteration share the lock; WriteValue holds it
//     alone. An open iteration holds the shared lock until the iterator
//     reaches its end or is destroyed, so a writer waits until then.
//  2. A thread must not write to a storage while it holds an open iteration
//     of that same storage: it would wait for itself. Nested reads from
//     inside an iteration are safe on read-only storages (no writer ever
//     waits on their lock); on a writable storage avoid them, since a waiting
//     writer may make new readers queue behind it.
//  3. StorageEvent::Changed is emitted after every successful write (also one
//     that stores an equal value), synchronously on the writing thread, after
//     the lock is released.
//  4. An iteration keeps the storage alive until the iterator is done, so it
//     stays valid when the last other owner (a proxy whose inner storage is
//     replaced) lets go meanwhile.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "config/storage.h"

namespace quelt::config {

using ValueMap = std::unordered_map<Key, Value>;

class MemoryStorage : public Storage {
 public:
  ~MemoryStorage() override;

  // Never fails: a key without children gives an iterator at its end.
  expected<StorageIterator, std::error_code> Iterate(const Key& key) override;
  // Error::NotFound for a key the storage does not hold.
  expected<Value, std::error_code> ReadValue(const Key& key) override;
  // Error::ReadOnly (no change, no event) when the storage has
  // StorageFlag::ReadOnly. The stored value's source is this storage.
  expected<void, std::error_code> WriteValue(const Key& key, const Value& value) override;
  // Never fails.
  expected<SignalConnection, std::error_code> ConnectStorageEvent(
      StorageEventHandler handler) override;

 protected:
  // Reached through CreateMemoryStorage only.
  MemoryStorage(ValueMap values, PlatformString name, StorageFlags flags);

 private:
  class IteratorContext;

  std::shared_mutex m_lock;
  ValueMap m_values;
  Signal<StorageEvent> m_signal;
};

// A new memory storage. `values` is moved in as it is: the values keep the
// sources they carry (loaded files give none). An empty name becomes
// "MemoryStorage".
std::shared_ptr<MemoryStorage> CreateMemoryStorage(ValueMap values = {}, PlatformString name = {},
                                                   StorageFlags flags = {});

}  // namespace quelt::config
