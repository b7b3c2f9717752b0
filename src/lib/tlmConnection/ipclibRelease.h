// Stopping an IPC library object safely from wherever its owner goes away.
//
// The owners of the agents' channel (the connection server and the connection client) hand
// callbacks to their IPC library object. Those callbacks never hold their owner: each holds the
// owner's `IpcCallbackGate` and a plain pointer to the owner, and goes through the gate. The
// owner's destructor closes the gate first, which waits for the callbacks that are running, so
// that the owner is always destroyed where its last owner lets it go, never on the library's
// queue because a callback happened to hold the last reference, and its destructor stops the
// library there (the library's `uninit` waits for its queue).
//
// Rules:
//  1. Every callback an owner gives away runs through its gate (`Run`), which opens an
//     `IpcCallbackScope` around it.
//  2. `Close` (the owner's destructor, first): no call starts afterwards; it returns once the
//     calls that are running have returned, but for those of the calling thread itself (an
//     owner that lets the object go inside one of its callbacks), which it cannot wait for.
//  3. `ReleaseIpclib` stops the library object at once on any other thread; inside a scope (an
//     owner let go inside a callback) it stops it on a thread of its own and returns at once
//     (the object stays alive until then). A destructor in a scope logs nothing: that thread
//     is not joined by anyone, and the process may be exiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace quelt::ipc {
class TvIpclib;
}  // namespace quelt::ipc

namespace telemetry {

class IpcCallbackScope {
 public:
  IpcCallbackScope();
  ~IpcCallbackScope();
  IpcCallbackScope(const IpcCallbackScope&) = delete;
  IpcCallbackScope& operator=(const IpcCallbackScope&) = delete;

  // Whether the calling thread runs inside a scope.
  static bool Inside();
};

class IpcCallbackGate {
 public:
  IpcCallbackGate() = default;
  IpcCallbackGate(const IpcCallbackGate&) = delete;
  IpcCallbackGate& operator=(const IpcCallbackGate&) = delete;

  // Runs `call` in a scope unless the gate is closed.
  template <typename Call>
  void Run(Call&& call) {
    if (!Enter()) {
      return;
    }
    struct Leaving {
      IpcCallbackGate& gate;
      ~Leaving() { gate.Leave(); }
    } leaving{*this};
    IpcCallbackScope scope;
    std::forward<Call>(call)();
  }
  // Rule 2.
  void Close();

 private:
  bool Enter();
  void Leave();

  std::mutex m_mutex;
  std::condition_variable m_left;
  bool m_closed = false;
  int m_running = 0;
};

void ReleaseIpclib(std::shared_ptr<quelt::ipc::TvIpclib> ipclib);

}  // namespace telemetry
