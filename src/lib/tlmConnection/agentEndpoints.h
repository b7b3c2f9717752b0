// The endpoints on which the daemon meets its own agents, for the daemon and the agents alike.
//
// Contract:
//  - `g_userSessionMonitorGUID` is where the per-user session monitor serves the per-user agent,
//    `g_webAppIpcGUID` where the web-application tracker serves the browser-extension host.
//    Both sides carry the same values; they never change.
//  - `AgentPathOf` names the one agent executable that an agent endpoint admits (the per-user
//    agent's at the first, the browser-extension host's at the second), and nothing for any
//    other endpoint, where either agent is admitted.
//  - Plain values and pure functions: any thread.
#pragma once

#include <cstring>

#include "aclMgr/aclMgr.h"
#include "base/guid.h"

namespace telemetry {

// {1612EDA7-7B37-44EA-8CDD-D8DCA07D08DB}
inline constexpr _GUID g_userSessionMonitorGUID = {
    0x1612EDA7, 0x7B37, 0x44EA, {0x8C, 0xDD, 0xD8, 0xDC, 0xA0, 0x7D, 0x08, 0xDB}};
// {66065831-4DA9-0922-BF1E-FFEC8E26154B}
inline constexpr _GUID g_webAppIpcGUID = {
    0x66065831, 0x4DA9, 0x0922, {0xBF, 0x1E, 0xFF, 0xEC, 0x8E, 0x26, 0x15, 0x4B}};

inline bool SameGuid(const _GUID& a, const _GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

// g_tlmuPath, g_brindlePath, or nullptr.
inline const char* AgentPathOf(const _GUID& endpoint) {
  if (SameGuid(endpoint, g_userSessionMonitorGUID)) {
    return g_tlmuPath;
  }
  if (SameGuid(endpoint, g_webAppIpcGUID)) {
    return g_brindlePath;
  }
  return nullptr;
}

}  // namespace telemetry
