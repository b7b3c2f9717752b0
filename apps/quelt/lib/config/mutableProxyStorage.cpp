#include "config/mutableProxyStorage.h"

#include <mutex>
#include <utility>

namespace quelt::config {

MutableProxyStorage::MutableProxyStorage(std::shared_ptr<Storage> inner, PlatformString name,
                                         StorageFlags flags)
    : Storage(NameOr(std::move(name), "MutableProxyStorage"), flags) {
  ChangeStorage(std::move(inner));
}

MutableProxyStorage::~MutableProxyStorage() {
  // No inner event may reach the proxy while it is torn down; Reset waits for
  // a forwarding call running on another thread.
  m_innerConnection.Reset();
}

void MutableProxyStorage::ChangeStorage(std::shared_ptr<Storage> inner) {
  SignalConnection previousConnection;
  std::shared_ptr<Storage> previousInner;
  {
    std::unique_lock lock(m_lock);
    SignalConnection connection;
    if (inner) {
      // The handler refers to the proxy without owning it: it works while the
      // proxy is still being constructed, and the destructor disconnects it
      // before anything else goes.
      auto connected =
          inner->ConnectStorageEvent([this](StorageEvent event) { m_signal.Emit(event); });
      if (connected) {
        connection = std::move(*connected);
      }
    }
    previousConnection = std::exchange(m_innerConnection, std::move(connection));
    previousInner = std::exchange(m_inner, std::move(inner));
  }
  // Outside the lock: disconnecting waits for a forwarded event still running
  // on another thread, whose handlers may be reading this proxy.
  previousConnection.Reset();
  previousInner.reset();
  m_signal.Emit(StorageEvent::Changed);
}

std::shared_ptr<Storage> MutableProxyStorage::GetInner() {
  std::shared_lock lock(m_lock);
  return m_inner;
}

expected<StorageIterator, std::error_code> MutableProxyStorage::Iterate(const Key& key) {
  const std::shared_ptr<Storage> inner = GetInner();
  if (!inner) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  return inner->Iterate(key);
}

expected<Value, std::error_code> MutableProxyStorage::ReadValue(const Key& key) {
  const std::shared_ptr<Storage> inner = GetInner();
  if (!inner) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  return inner->ReadValue(key);
}

expected<void, std::error_code> MutableProxyStorage::WriteValue(const Key& key,
                                                                const Value& value) {
  const std::shared_ptr<Storage> inner = GetInner();
  if (!inner) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  return inner->WriteValue(key, value);
}

expected<SignalConnection, std::error_code> MutableProxyStorage::ConnectStorageEvent(
    StorageEventHandler handler) {
  return m_signal.Connect(std::move(handler));
}

}  // namespace quelt::config
