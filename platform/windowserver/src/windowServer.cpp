#include <ApplicationServices/ApplicationServices.h>
#include <windowserver/Control.h>
#include <windowserver/PrivateCalls.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

constexpr CGSConnectionID kMainConnection = 0x5d03;

struct Application {
  UInt32 serial = 0;
  bool unresponsive = false;
};

struct State {
  std::mutex mutex;
  std::unordered_map<pid_t, Application> byPid;
  std::unordered_map<UInt32, pid_t> bySerial;
  UInt32 nextSerial = 1;
  // Read without the lock: every process of the machine is asked at each tick of a detector,
  // and on a machine without applications none of them needs the table.
  std::atomic<size_t> count{0};
  std::atomic<bool> privateCalls{true};
};

State& Shared() {
  static State* state = new State();  // used until the process ends, also by exiting threads
  return *state;
}

}  // namespace

extern "C" OSStatus GetProcessForPID(pid_t pid, ProcessSerialNumber* psn) {
  if (psn == nullptr) {
    return paramErr;
  }
  State& state = Shared();
  if (state.count.load(std::memory_order_acquire) == 0) {
    return procNotFound;
  }
  std::lock_guard lock(state.mutex);
  const auto found = state.byPid.find(pid);
  if (found == state.byPid.end()) {
    return procNotFound;
  }
  psn->highLongOfPSN = 0;
  psn->lowLongOfPSN = found->second.serial;
  return noErr;
}

extern "C" CGSConnectionID CGSMainConnectionID(void) { return kMainConnection; }

extern "C" bool CGSEventIsAppUnresponsive(CGSConnectionID connection,
                                          const ProcessSerialNumber* psn) {
  if (connection != kMainConnection || psn == nullptr || psn->highLongOfPSN != 0) {
    return false;
  }
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  const auto serial = state.bySerial.find(psn->lowLongOfPSN);
  if (serial == state.bySerial.end()) {
    return false;
  }
  return state.byPid.at(serial->second).unresponsive;
}

extern "C" CGSMainConnectionIDFunction CGSWeakMainConnectionID(void) {
  return Shared().privateCalls.load() ? &CGSMainConnectionID : nullptr;
}

extern "C" CGSEventIsAppUnresponsiveFunction CGSWeakEventIsAppUnresponsive(void) {
  return Shared().privateCalls.load() ? &CGSEventIsAppUnresponsive : nullptr;
}

namespace platform::windowserver::control {

void SetApplication(pid_t pid, bool unresponsive) {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  auto [at, added] = state.byPid.try_emplace(pid);
  if (added) {
    at->second.serial = state.nextSerial++;
    if (state.nextSerial == 0) {
      state.nextSerial = 1;  // {0, 0} names no process
    }
    state.bySerial[at->second.serial] = pid;
    state.count.store(state.byPid.size(), std::memory_order_release);
  }
  at->second.unresponsive = unresponsive;
}

bool RemoveApplication(pid_t pid) {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  const auto found = state.byPid.find(pid);
  if (found == state.byPid.end()) {
    return false;
  }
  state.bySerial.erase(found->second.serial);
  state.byPid.erase(found);
  state.count.store(state.byPid.size(), std::memory_order_release);
  return true;
}

void SetPrivateCallsPresent(bool present) { Shared().privateCalls.store(present); }

size_t ApplicationCount() { return Shared().count.load(); }

void Reset() {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  state.byPid.clear();
  state.bySerial.clear();
  state.count.store(0, std::memory_order_release);
  state.privateCalls.store(true);
}

}  // namespace platform::windowserver::control
