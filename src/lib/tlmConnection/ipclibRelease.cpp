/*
 * Tracks for each thread how deep it is in callback scopes and which gates' calls it is running,
 * so that closing a gate or stopping the library does not wait for the calling thread's own
 * callback.
 */
#include "tlmConnection/ipclibRelease.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "ipc/ipclib/ipclib.h"

namespace telemetry {

namespace {

thread_local int t_depth = 0;
// The gates whose calls the thread is running, innermost last.
thread_local std::vector<const IpcCallbackGate*> t_gates;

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

bool IpcCallbackGate::Enter() {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) {
      return false;
    }
    ++m_running;
  }
  t_gates.push_back(this);
  return true;
}

void IpcCallbackGate::Leave() {
  t_gates.pop_back();
  std::lock_guard lock(m_mutex);
  --m_running;
  m_left.notify_all();
}

void IpcCallbackGate::Close() {
  // Calls of this very thread cannot return while it waits here, so they are left out: with 3
  // running and 1 of them its own, the wait ends at 1.
  const auto own = std::count(t_gates.begin(), t_gates.end(), this);
  std::unique_lock lock(m_mutex);
  m_closed = true;
  m_left.wait(lock, [&] { return m_running <= static_cast<int>(own); });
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
