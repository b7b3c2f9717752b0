// The window server's answer to "does this process's application still respond?".
//
// Contract:
//  1. The two private calls (the main connection's id and the unresponsiveness query) are
//     bound weakly: windowServerCalls gives their addresses at the moment of the call, null
//     where the running system lacks them (windowServerCalls.cpp on the platform; its Linux twin
//     asks the window-server stand-in, whose calls can be taken away while a program runs).
//  2. isProcessUnresponsive is true only when both calls exist, the process has a process serial
//     number (applications only: every other process fails the lookup at once, without a
//     question to the window server) and the window server reports that application as not
//     responding. Anything else is false; nothing is logged.
//  3. Any thread.
#pragma once

#include <cstdint>

#include <ApplicationServices/ApplicationServices.h>

namespace skimbel {

struct WindowServerCalls {
  int32_t (*mainConnectionID)() = nullptr;
  bool (*isAppUnresponsive)(int32_t connection, const ProcessSerialNumber* psn) = nullptr;
};

WindowServerCalls windowServerCalls();

bool isProcessUnresponsive(int32_t pid);

}  // namespace skimbel
