// Whole-daemon tests of what an unprivileged local user can do to the root daemon: the user
// (testSupport/hostileUser.h) plants files and runs programs, the real kv7orsk runs as root with
// a private TLM_ROOT, and the test checks what must hold whatever the user did: the daemon
// starts, stays up, keeps delivering, logs a bounded number of lines and stops promptly on
// SIGTERM with status 0.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/hostileUser.h"

namespace telemetry::testing {

// The daemon as root beside a hostile user. Skips unless the test runs as root (only root can
// act as another user, and the daemon trusts its own files only as root's).
class HostileDaemonTest : public DaemonTest {
 protected:
  // How long a daemon may take to stop on SIGTERM.
  static constexpr std::chrono::seconds kPromptStop{10};

  void SetUp() override;

  // The daemon installed at its fixed path (InstallDaemon, with the entitlements of its
  // Endpoint Security client), with `settings` as its config.ini; started, not waited for.
  std::unique_ptr<ChildProcess> StartDaemon(const std::string& settings);

  // Waits, within the fixture's ceiling, for "Started TlmApp".
  static void ExpectStarted(ChildProcess& daemon);
  // SIGTERM, and the daemon ends with status 0 within kPromptStop.
  static void ExpectPromptStop(ChildProcess& daemon);
  // What the daemon logged (its console output and its log files) is bounded: at most
  // `maxLines` lines mention `text` (the hostile user's folder, say), and no line is longer
  // than `maxLineLength`.
  void ExpectBoundedLog(ChildProcess& daemon, const std::string& text, size_t maxLines,
                        size_t maxLineLength = 4096);

  std::unique_ptr<HostileUser> m_user;
  std::string m_daemonPath;
};

}  // namespace telemetry::testing
