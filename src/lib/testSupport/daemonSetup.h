// What a whole-program test or benchmark sets up around the daemon under a private TLM_ROOT:
// the daemon at its own fixed path (clients of orskapi talk only to that executable), and the
// analytics agent's side of the loopback delivery (its configuration at the daemon's fixed
// path and its SQLite database with the table "logs").
//
// Everything is made under the given root folder, on the calling thread; failures throw
// std::runtime_error (these helpers run in test set-up only, never in a program).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace telemetry::testing {

// What every machine has and the daemon relies on: "/var/tmp" (sticky, writable by all),
// where the IPC library makes the folder of the remote server's socket, the system version
// file (macOS 14.5), and a stand-in of the per-user agent at its fixed path (mode 0755), which
// the daemon's start checks on macOS 14 and later (trusted when the tests run as root).
void PrepareMachine(const std::string& root);
// Replaces the system version file under `root` with one of macOS `version` ("13.6").
void WriteSystemVersion(const std::string& root, const std::string& version);

// The daemon's executable path inside the root (the built-in path under the prefix).
std::string DaemonPathUnder(const std::string& root);

// Puts the built daemon `built` at its fixed path under `root` (a hard link where possible,
// else a copy), mode 0755, and returns that path. The folders on the way are made 0755: the
// code-signature check of the client wants them (and the file) owned by root and writable by
// nobody else.
std::string InstallDaemon(const std::string& root, const std::string& built);

// Puts the built program `built` at the built-in path `fixedPath` under `root`, as
// InstallDaemon does, and returns that path.
std::string InstallProgram(const std::string& root, const std::string& fixedPath,
                           const std::string& built);

// The per-user agent's and the browser-extension host's executable paths inside the root.
std::string UserAgentPathUnder(const std::string& root);
std::string BrindlePathUnder(const std::string& root);

// Makes the agent's database "<root>/vasq/tlm.db" (write-ahead journal, table "logs") and the
// agent's configuration naming it, enabled, at the daemon's fixed configuration path (mode
// 0644). Returns the database path.
std::string MakeAgent(const std::string& root);

// The daemon's control socket under `root`, through which a test drives the platform stand-ins
// of the running daemon (line format: platform/controlsocket/include/controlsocket/
// ControlSocket.h; kinds: controlsocket/StandIns.h). Connect with ControlClient.
std::string ControlSocketUnder(const std::string& root);
// Writes the daemon's start lines, applied before it starts its application: one request per
// line, mode 0644.
void WriteStartLines(const std::string& root, const std::vector<std::string>& lines);
// Gives the daemon installed at `daemonPath` (InstallDaemon) the entitlements `keys`, each true,
// as its code signature would: the property list beside it that the Security stand-in reads
// (security/Control.h), mode 0644. The daemon must run as root to trust it.
void WriteEntitlements(const std::string& daemonPath, const std::vector<std::string>& keys);

// The rows of "logs", as (key, value) in the order they were written; empty when the database
// cannot be read.
std::vector<std::pair<std::string, std::string>> ReadLogRows(const std::string& database);
// The number of rows in "logs", or -1 when the database cannot be read.
int64_t CountLogRows(const std::string& database);

}  // namespace telemetry::testing
