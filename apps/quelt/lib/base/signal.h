// Multi-subscriber notification.
//
// quelt::Signal<Args...> calls every connected handler with the arguments of
// each Emit. Connect returns a quelt::SignalConnection; resetting, destroying
// or move-assigning over that connection disconnects the handler.
//
// Rules:
//  1. Connect, Emit and Reset may be called from any thread at any time. The
//     signal's lock is held only to read or replace its handler list, never
//     while a handler runs, so an emitter's own locks are the only ones held
//     around a handler.
//  2. Emit calls the handlers on the emitting thread, one after another, in
//     connection order, and returns after the last one. It works on the list
//     as it was when it started: a handler connected meanwhile is not called
//     by it; a handler disconnected meanwhile is skipped.
//  3. One handler never runs on two threads at once: concurrent emissions
//     take turns on it. Different handlers may run concurrently.
//  4. Reset waits while the handler is running on another thread, so after
//     it returns the handler is not running and is never called again, and
//     what it captured may be destroyed. From inside the handler itself Reset
//     does not wait (the handler's lock is recursive): a handler may
//     disconnect itself or another handler of the same signal. A handler
//     must not wait for a thread that is resetting its own connection.
//  5. A signal destroyed while connections remain leaves them inert: their
//     Reset does nothing.
//  6. An exception thrown by a handler leaves Emit after the handler's lock
//     is released; the remaining handlers of that emission are not called.
//     Handlers of this system do not throw.
//  7. Emit allocates nothing; Connect and Reset copy the (short) list.
//
// A handler may forward to another signal by calling its Emit.
#pragma once

#include <algorithm>
#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quelt {

namespace detail {

class SignalBase {
 public:
  virtual ~SignalBase() = default;
  // Removes one handler record (type-erased) and waits for a running call of
  // it on another thread.
  virtual void Disconnect(std::shared_ptr<void> record) noexcept = 0;
};

}  // namespace detail

// Owner's handle of one connected handler. Movable, not copyable.
class SignalConnection {
 public:
  SignalConnection() noexcept = default;
  SignalConnection(std::weak_ptr<detail::SignalBase> signal, std::shared_ptr<void> record) noexcept
      : m_signal(std::move(signal)), m_record(std::move(record)) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& other) noexcept
      : m_signal(std::move(other.m_signal)), m_record(std::move(other.m_record)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      Reset();
      m_signal = std::move(other.m_signal);
      m_record = std::move(other.m_record);
    }
    return *this;
  }
  ~SignalConnection() { Reset(); }

  // Disconnects the handler (see rule 4) and leaves the handle empty.
  void Reset() noexcept {
    if (m_record) {
      if (auto signal = m_signal.lock()) {
        signal->Disconnect(std::move(m_record));
      }
      m_record.reset();
    }
    m_signal.reset();
  }

  // True while the handle holds a connection.
  bool IsConnected() const noexcept { return m_record != nullptr; }

 private:
  std::weak_ptr<detail::SignalBase> m_signal;
  std::shared_ptr<void> m_record;
};

namespace detail {

template <typename... Args>
class SignalImpl final : public SignalBase,
                         public std::enable_shared_from_this<SignalImpl<Args...>> {
 public:
  using Handler = std::function<void(Args...)>;

  struct SignalConnectionImpl {
    explicit SignalConnectionImpl(Handler h) : handler(std::move(h)) {}
    std::recursive_mutex callMutex;  // held while the handler runs
    bool disconnected = false;       // guarded by callMutex
    Handler handler;
  };

  using ConnectionList = std::vector<std::weak_ptr<SignalConnectionImpl>>;

  SignalConnection Connect(Handler handler) {
    auto record = std::make_shared<SignalConnectionImpl>(std::move(handler));
    auto list = std::make_shared<ConnectionList>();
    {
      std::lock_guard lock(m_mutex);
      if (m_connections) {
        list->reserve(m_connections->size() + 1);
        *list = *m_connections;
      }
      list->push_back(record);
      m_connections = std::move(list);
    }
    return SignalConnection(this->weak_from_this(), std::move(record));
  }

  void Emit(Args... args) const {
    std::shared_ptr<const ConnectionList> snapshot;
    {
      std::lock_guard lock(m_mutex);
      snapshot = m_connections;
    }
    if (!snapshot) {
      return;
    }
    for (const auto& weak : *snapshot) {
      auto record = weak.lock();
      if (!record) {
        continue;
      }
      std::lock_guard call(record->callMutex);
      if (!record->disconnected) {
        record->handler(args...);
      }
    }
  }

  void Disconnect(std::shared_ptr<void> erased) noexcept override {
    {
      std::lock_guard lock(m_mutex);
      assert(m_connections && "_connections");
      assert(!m_connections->empty() && "!_connections->empty()");
      try {
        auto list = std::make_shared<ConnectionList>(*m_connections);
        auto sameOwner = [&erased](const std::weak_ptr<SignalConnectionImpl>& entry) {
          return !entry.owner_before(erased) && !erased.owner_before(entry);
        };
        list->erase(std::remove_if(list->begin(), list->end(), sameOwner), list->end());
        assert(list->size() == m_connections->size() - 1 &&
               "connections->size() == _connections->size() - 1");
        m_connections = std::move(list);
      } catch (...) {
        // Out of memory: the entry stays in the list but dies with the record,
        // and the flag below keeps the handler from being called meanwhile.
      }
    }
    auto* record = static_cast<SignalConnectionImpl*>(erased.get());
    std::lock_guard call(record->callMutex);
    record->disconnected = true;
  }

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<const ConnectionList> m_connections;  // replaced, never changed
};

}  // namespace detail

template <typename... Args>
class Signal {
 public:
  using Handler = std::function<void(Args...)>;

  Signal() : m_impl(std::make_shared<detail::SignalImpl<Args...>>()) {}
  // Copies share one handler list; there is no empty signal.
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  SignalConnection Connect(Handler handler) { return m_impl->Connect(std::move(handler)); }

  // Calls every connected handler; see the rules above.
  void Emit(Args... args) const {
    // Keeps the handler list alive should a handler destroy this signal's owner.
    auto impl = m_impl;
    impl->Emit(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<detail::SignalImpl<Args...>> m_impl;
};

}  // namespace quelt
