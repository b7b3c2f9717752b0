#include "config/memoryStorage.h"

#include <mutex>
#include <utility>

namespace quelt::config {

// Walks the whole map once and yields the direct children of the parent key.
// Holds a shared reference to the storage and its read lock for its life.
class MemoryStorage::IteratorContext final : public StorageIteratorContext {
 public:
  IteratorContext(std::shared_ptr<MemoryStorage> storage, Key parent)
      : m_storage(std::move(storage)),
        m_parent(std::move(parent)),
        m_lock(m_storage->m_lock),
        m_position(m_storage->m_values.cbegin()),
        m_end(m_storage->m_values.cend()) {}

  expected<std::pair<Key, Value>, std::error_code> ReadNextValue() override {
    while (m_position != m_end) {
      const auto& entry = *m_position++;
      if (m_parent.IsParentKeyOf(entry.first)) {
        return std::pair<Key, Value>(entry.first, entry.second);
      }
    }
    return unexpected<std::error_code>(std::make_error_code(std::errc::result_out_of_range));
  }

 private:
  // Declared first so that it is released last, after the lock.
  std::shared_ptr<MemoryStorage> m_storage;
  Key m_parent;
  std::shared_lock<std::shared_mutex> m_lock;
  ValueMap::const_iterator m_position;
  ValueMap::const_iterator m_end;
};

MemoryStorage::MemoryStorage(ValueMap values, PlatformString name, StorageFlags flags)
    : Storage(NameOr(std::move(name), "MemoryStorage"), flags), m_values(std::move(values)) {}

MemoryStorage::~MemoryStorage() = default;

expected<StorageIterator, std::error_code> MemoryStorage::Iterate(const Key& key) {
  auto self = std::static_pointer_cast<MemoryStorage>(shared_from_this());
  return StorageIterator::Begin(std::make_unique<IteratorContext>(std::move(self), key));
}

expected<Value, std::error_code> MemoryStorage::ReadValue(const Key& key) {
  std::shared_lock lock(m_lock);
  const auto found = m_values.find(key);
  if (found == m_values.end()) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  return found->second;
}

expected<void, std::error_code> MemoryStorage::WriteValue(const Key& key, const Value& value) {
  if (GetFlags().test(StorageFlag::ReadOnly)) {
    return unexpected<std::error_code>(Error::ReadOnly);
  }
  {
    std::unique_lock lock(m_lock);
    Value stored(value.GetPayload(), weak_from_this());
    const auto found = m_values.find(key);
    if (found == m_values.end()) {
      m_values.emplace(key, std::move(stored));
    } else {
      // The stored key keeps the spelling of its first insertion.
      found->second = std::move(stored);
    }
  }
  m_signal.Emit(StorageEvent::Changed);
  return {};
}

expected<SignalConnection, std::error_code> MemoryStorage::ConnectStorageEvent(
    StorageEventHandler handler) {
  return m_signal.Connect(std::move(handler));
}

std::shared_ptr<MemoryStorage> CreateMemoryStorage(ValueMap values, PlatformString name,
                                                   StorageFlags flags) {
  // The constructor is reachable only from here; a local subclass lets
  // make_shared allocate object and count together.
  struct Made final : MemoryStorage {
    Made(ValueMap v, PlatformString n, StorageFlags f)
        : MemoryStorage(std::move(v), std::move(n), f) {}
  };
  return std::make_shared<Made>(std::move(values), std::move(name), flags);
}

}  // namespace quelt::config
