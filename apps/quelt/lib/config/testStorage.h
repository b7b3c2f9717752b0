// Test helper: a storage whose content changes only when the test says so and
// whose events the test emits by hand, with a hook run inside every read.
// Not part of the library.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "config/memoryStorage.h"

namespace quelt::config::testing {

class TestStorage : public Storage {
 public:
  explicit TestStorage(PlatformString name = "TestStorage") : Storage(std::move(name), {}) {}

  // Changes the content without an event.
  void Set(const Key& key, Value value) {
    std::lock_guard lock(m_mutex);
    value.SetSource(weak_from_this());
    m_values.insert_or_assign(key, std::move(value));
  }
  void Erase(const Key& key) {
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
  }
  void Emit(StorageEvent event = StorageEvent::Changed) { m_signal.Emit(event); }

  // Runs inside every ReadValue, after the lookup and without the lock, so a
  // read that the hook holds up returns what was stored when it looked.
  void SetReadHook(std::function<void(const Key&)> hook) { m_readHook = std::move(hook); }
  int Reads() const { return m_reads; }

  expected<Value, std::error_code> ReadValue(const Key& key) override {
    ++m_reads;
    expected<Value, std::error_code> result = unexpected<std::error_code>(Error::NotFound);
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_values.find(key);
      if (found != m_values.end()) {
        result = found->second;
      }
    }
    if (m_readHook) {
      m_readHook(key);
    }
    return result;
  }
  expected<SignalConnection, std::error_code> ConnectStorageEvent(
      StorageEventHandler handler) override {
    return m_signal.Connect(std::move(handler));
  }

 private:
  std::mutex m_mutex;
  ValueMap m_values;
  Signal<StorageEvent> m_signal;
  std::function<void(const Key&)> m_readHook;
  std::atomic<int> m_reads{0};
};

}  // namespace quelt::config::testing
