// Per-thread state without the `thread_local` keyword, for code that also goes into the shared
// libraries (liborskapi.so, libPelmora.so).
//
// A host may dlopen() those libraries at any time, after it has started threads and loaded other
// libraries. A `thread_local` there needs either static TLS, of which a library loaded after
// start gets only the few hundred bytes that the C library keeps spare for all of them (beyond
// that the load fails: "cannot allocate memory in static TLS block"), or dynamic TLS, which each
// thread allocates on first use and which the leak checker of the sanitizer builds walks at the
// host's exit. A POSIX thread-specific key needs neither: its slot lives in the thread's own
// descriptor. The tests shared_library_*_carries_no_tls keep both libraries free of TLS.
//
// Contract:
//  1. ThreadLocal<T> holds a small value of the calling thread: T is trivially copyable and no
//     larger than a pointer (a pointer, a flag, a counter). Get() returns what this thread last
//     Set(), or T{} (all bits zero) before that. Nothing is run at a thread's end.
//  2. ThreadLocalObject<T> holds an object of the calling thread, made with T() on the thread's
//     first Get() (TryGet() gives nullptr instead of throwing when memory runs out) and destroyed
//     when the thread ends, after the thread's C++ thread_local objects. Its destructor may use
//     other ThreadLocalObjects: one that is already gone is made again and destroyed in the next
//     round of the C library's thread-end pass. The main thread's objects are not destroyed at
//     exit(); they stay reachable from the thread until the process is gone.
//  3. Both are constinit-able, never destroyed, and usable during static construction and
//     destruction. The key is made on first use, by whichever thread comes first, and never
//     deleted: a library that holds one must never be unmapped while threads that used it live
//     (the shared libraries are linked with -z nodelete). When the C library has no key left, or
//     no memory for a thread's slot, the process stops with a message on stderr: code that relies
//     on its per-thread state cannot go on without it.
//  4. Get() costs an atomic load and pthread_getspecific; Set() pthread_setspecific.
//
// Thread safety: any thread; each thread sees only its own value or object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace quelt {

namespace threadlocal_detail {

[[noreturn]] inline void Fail(const char* call, int error) noexcept {
  std::fprintf(stderr, "quelt::ThreadLocal: %s failed: %s\n", call, std::strerror(error));
  std::abort();
}

// A thread-specific key, made on first use and kept for the life of the process.
class Key {
 public:
  using Destructor = void (*)(void*);

  constexpr explicit Key(Destructor destructor) noexcept : m_destructor(destructor) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  pthread_key_t Get() const noexcept {
    const uintptr_t held = m_key.load(std::memory_order_acquire);
    return held != 0 ? static_cast<pthread_key_t>(held - 1) : Make();
  }

  void* Value() const noexcept { return pthread_getspecific(Get()); }
  void SetValue(const void* value) const noexcept {
    if (int error = pthread_setspecific(Get(), value); error != 0) {
      Fail("pthread_setspecific", error);
    }
  }

 private:
  pthread_key_t Make() const noexcept {
    pthread_key_t key;
    if (int error = pthread_key_create(&key, m_destructor); error != 0) {
      Fail("pthread_key_create", error);
    }
    // Held as key + 1, so that 0 means "not made yet" (0 is a valid key).
    uintptr_t expected = 0;
    if (m_key.compare_exchange_strong(expected, static_cast<uintptr_t>(key) + 1,
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
      return key;
    }
    pthread_key_delete(key);  // another thread made it first
    return static_cast<pthread_key_t>(expected - 1);
  }

  mutable std::atomic<uintptr_t> m_key{0};
  const Destructor m_destructor;
};

}  // namespace threadlocal_detail

template <typename T>
class ThreadLocal {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "ThreadLocal holds values that fit a pointer; use ThreadLocalObject");

 public:
  constexpr ThreadLocal() noexcept = default;
  ThreadLocal(const ThreadLocal&) = delete;
  ThreadLocal& operator=(const ThreadLocal&) = delete;

  T Get() const noexcept {
    void* slot = m_key.Value();
    if constexpr (std::is_pointer_v<T>) {
      return static_cast<T>(slot);
    } else {
      const uintptr_t bits = reinterpret_cast<uintptr_t>(slot);
      T value;
      std::memcpy(&value, &bits, sizeof(T));
      return value;
    }
  }

  void Set(T value) const noexcept {
    if constexpr (std::is_pointer_v<T>) {
      m_key.SetValue(value);
    } else {
      uintptr_t bits = 0;
      std::memcpy(&bits, &value, sizeof(T));
      m_key.SetValue(reinterpret_cast<const void*>(bits));
    }
  }

 private:
  threadlocal_detail::Key m_key{nullptr};
};

template <typename T>
class ThreadLocalObject {
 public:
  constexpr ThreadLocalObject() noexcept = default;
  ThreadLocalObject(const ThreadLocalObject&) = delete;
  ThreadLocalObject& operator=(const ThreadLocalObject&) = delete;

  T& Get() const {
    if (void* object = m_key.Value()) {
      return *static_cast<T*>(object);
    }
    auto made = std::make_unique<T>();
    m_key.SetValue(made.get());
    return *made.release();
  }

  T* TryGet() const noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (void* object = m_key.Value()) {
      return static_cast<T*>(object);
    }
    T* made = new (std::nothrow) T();
    if (made != nullptr) {
      m_key.SetValue(made);
    }
    return made;
  }

 private:
  static void Destroy(void* object) { delete static_cast<T*>(object); }

  threadlocal_detail::Key m_key{&Destroy};
};

}  // namespace quelt
