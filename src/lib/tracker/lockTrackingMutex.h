// A mutex that knows which thread holds it.
//
// Contract: the usual mutex operations (usable with std::unique_lock and with
// std::condition_variable_any); the holder's id is set when the mutex is taken and cleared before
// it is released, so `IsHeldByCurrentThread` answers reliably for the calling thread (and only
// for it). Not recursive.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace telemetry {

class LockTrackingMutex {
 public:
  LockTrackingMutex() = default;
  LockTrackingMutex(const LockTrackingMutex&) = delete;
  LockTrackingMutex& operator=(const LockTrackingMutex&) = delete;

  void lock() {
    m_mutex.lock();
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_mutex.try_lock()) {
      return false;
    }
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }

  bool IsHeldByCurrentThread() const {
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
};

}  // namespace telemetry
