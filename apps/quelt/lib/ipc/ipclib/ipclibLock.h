// The lock of a link: a reader/writer mutex that spins a little before it sleeps.
//
// A link's lock is taken by every send (to queue the message) and, in turn, by the link's
// write pass (to take the queue and to put back what the socket did not take). Both hold it
// for a few hundred nanoseconds at most, at a high rate while frames stream out; a plain
// reader/writer mutex puts the loser of each such race to sleep at once, which costs both
// sides a system call and the sleeper a wake-up delay many times the wait it avoided.
// Spinning on try_lock first lets such a short wait end without the kernel; a longer one
// (the lock held across a connect wait, say) still sleeps after a few microseconds.
//
// It meets the SharedMutex requirements, so std::unique_lock, std::shared_lock and
// std::condition_variable_any work with it.
#pragma once

#include <cstddef>
#include <shared_mutex>

namespace quelt::ipc {

// What keeps data that different threads write apart, so that they do not
// take each other's cache lines.
inline constexpr std::size_t kCacheLine = 64;

// Asks for the cache line at `address` in the state that lets this core write
// it, without waiting for it. (A plain prefetch gets a shared copy, which a
// write must then upgrade.)
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
}

class SpinSharedMutex {
 public:
  void lock() {
    if (!spin([this] { return m_mutex.try_lock(); })) {
      m_mutex.lock();
    }
  }
  bool try_lock() { return m_mutex.try_lock(); }
  void unlock() { m_mutex.unlock(); }

  void lock_shared() {
    if (!spin([this] { return m_mutex.try_lock_shared(); })) {
      m_mutex.lock_shared();
    }
  }
  bool try_lock_shared() { return m_mutex.try_lock_shared(); }
  void unlock_shared() { m_mutex.unlock_shared(); }

  // One pause of a spin-wait loop.
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  // About two microseconds of pauses in all.
  static constexpr int kSpins = 200;

  template <typename TryLock>
  static bool spin(TryLock tryLock) {
    for (int i = 0; i < kSpins; ++i) {
      if (tryLock()) {
        return true;
      }
      relax();
    }
    return false;
  }

  std::shared_mutex m_mutex;
};

}  // namespace quelt::ipc
