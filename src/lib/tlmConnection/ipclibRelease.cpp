#include "tlmConnection/ipclibRelease.h"

#include <thread>

#include "ipc/ipclib/ipclib.h"

namespace telemetry {

namespace {

thread_local int t_depth = 0;

}  // namespace

IpcCallbackScope::IpcCallbackScope() {
  ++t_depth;
}

IpcCallbackScope::~IpcCallbackScope() {
  --t_depth;
}

bool IpcCallbackScope::Inside() {
  return t_depth > 0;
}

void ReleaseIpclib(std::shared_ptr<quelt::ipc::TvIpclib> ipclib) {
  if (!ipclib) {
    return;
  }
  if (!IpcCallbackScope::Inside()) {
    ipclib->uninit();
    return;
  }
  std::thread([ipclib = std::move(ipclib)] { ipclib->uninit(); }).detach();
}

}  // namespace telemetry
