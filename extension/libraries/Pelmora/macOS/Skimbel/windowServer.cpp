#include "Skimbel/windowServer.h"

namespace skimbel {

bool isProcessUnresponsive(int32_t pid) {
  const WindowServerCalls calls = windowServerCalls();
  if (calls.mainConnectionID == nullptr || calls.isAppUnresponsive == nullptr) {
    return false;
  }
  ProcessSerialNumber psn{};
  if (GetProcessForPID(pid, &psn) != noErr) {
    return false;
  }
  return calls.isAppUnresponsive(calls.mainConnectionID(), &psn);
}

}  // namespace skimbel
