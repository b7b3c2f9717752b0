// Stopping an IPC library object safely from wherever its owner goes away.
//
// The owners of the agents' channel (the connection server and the connection client) hand
// callbacks to their IPC library object that hold the owner weakly and strongly only while they
// run. When the owner's last reference is dropped elsewhere meanwhile, the callback's reference
// is the last one, and the owner's destructor runs on the library's own queue. The library's
// `uninit` waits for that queue, so calling it there would wait for itself.
//
// Rules:
//  1. Every callback an owner gives away opens an `IpcCallbackScope` before it takes its strong
//     reference, so that the scope is still open when that reference goes.
//  2. `ReleaseIpclib` stops the library object at once on any other thread; inside a scope it
//     stops it on a thread of its own and returns at once (the object stays alive until then).
#pragma once

#include <memory>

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

void ReleaseIpclib(std::shared_ptr<quelt::ipc::TvIpclib> ipclib);

}  // namespace telemetry
