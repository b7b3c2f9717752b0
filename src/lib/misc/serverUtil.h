// Questions about multi-user terminal servers. A Mac is never one: the answers are fixed.
// No state; any thread.
#pragma once

namespace telemetry::serverUtil {

// Whether a remote-desktop protocol provider is installed: false.
bool HasTorvaneProtocolProvider() noexcept;
// Whether the machine serves several interactive sessions at once: false.
bool IsTerminalServer() noexcept;
// Whether the machine is a terminal server that takes one user at a time: true.
bool IsSingleUserTS() noexcept;

}  // namespace telemetry::serverUtil
