// The configuration storage interface.
//
// A storage is a shared key/value store: '/'-separated keys, typed values. It
// lists the direct children of a key (Iterate), reads one value, writes one
// value and tells subscribers that its content may have changed
// (ConnectStorageEvent). Storages are always owned through shared pointers.
//
// Contract for every storage:
//  1. Any thread may call any operation at any time.
//  2. Failures are returned, never thrown: the base class answers every
//     operation with Error::UnsupportedStorageOperation; a derived storage
//     overrides what it supports.
//  3. Storage events are emitted synchronously on the thread that caused them
//     (the writer, the replacer, the reloading thread), never under the
//     storage's own lock, so handlers may read the storage that notified them.
//  4. Resetting or destroying a returned connection unsubscribes; it waits
//     for a handler call running on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "base/expected.h"
#include "base/flags.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "config/error.h"
#include "config/key.h"
#include "config/storageIterator.h"
#include "config/value.h"

namespace quelt::config {

enum class StorageFlag : std::uint32_t {
  // A memory storage refuses every write with Error::ReadOnly.
  ReadOnly = 1,
};

enum class StorageEvent : std::uint32_t {
  // The storage's source is lost. No storage of the library emits it; a
  // consumer treats it as a loss.
  Lost = 1,
  // The content may have changed: a value was written, or a proxy's inner
  // storage was replaced.
  Changed = 2,
};

using StorageFlags = Flags<StorageFlag>;
using StorageEventHandler = std::function<void(StorageEvent)>;

class Storage : public std::enable_shared_from_this<Storage> {
 public:
  virtual ~Storage() = default;

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The direct children of `key` (one segment more, segments compared with
  // case), in no particular order.
  virtual expected<StorageIterator, std::error_code> Iterate(const Key& key);
  virtual expected<Value, std::error_code> ReadValue(const Key& key);
  virtual expected<void, std::error_code> WriteValue(const Key& key, const Value& value);
  virtual expected<SignalConnection, std::error_code> ConnectStorageEvent(
      StorageEventHandler handler);

  // Fixed at construction.
  const PlatformString& GetName() const noexcept { return m_name; }
  StorageFlags GetFlags() const noexcept { return m_flags; }

 protected:
  // An empty `name` is left empty here; derived storages put their default
  // name in its place before passing it on.
  Storage(PlatformString name, StorageFlags flags) : m_name(std::move(name)), m_flags(flags) {}

  // `name` unless it is empty, else `defaultName`.
  static PlatformString NameOr(PlatformString name, const char* defaultName);

 private:
  const PlatformString m_name;
  const StorageFlags m_flags;
};

}  // namespace quelt::config
