// An unprivileged local user (uid and gid 65534) for whole-program tests and benchmarks of the
// root daemon: a folder of the user's own inside the test's root, files planted and programs run
// as that user. Needs root.
//
// The user acts only through programs run as that user (setpriv), never through code of the
// calling process after a fork: tests have threads, and what the user does must be done with
// the user's rights alone.
//
// Failures throw std::runtime_error (set-up only, never in a program). One thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"

namespace telemetry::testing {

class HostileUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  // The user's id in the account database of PlantHostileReports, and its count of reports.
  static constexpr uid_t kPersonUid = 1500;
  static constexpr int kFloodReports = 20000;

  // Lets the user reach `root` (mode 0711) and makes the user's folder `<root>/home/hostile`,
  // owned by the user, mode 0755.
  explicit HostileUser(const std::string& root);
  // Ends the programs that RunHostileBundles started.
  ~HostileUser();
  HostileUser(const HostileUser&) = delete;
  HostileUser& operator=(const HostileUser&) = delete;

  const std::string& Home() const { return m_home; }

  // Runs `/bin/sh -c script` as the user in Home(); the exit status (nothing when it did not
  // end within a minute). The shell's output goes to `output` when one is given.
  std::optional<int> RunAs(const std::string& script, std::string* output = nullptr) const;
  // Starts `program` as the user; it runs until the object goes (killed then).
  std::unique_ptr<ChildProcess> StartAs(const std::string& program,
                                        const std::vector<std::string>& arguments) const;

  // Makes, as the user, the bundle `<Home()>/<folder>/<name>.app` with the executable
  // Contents/MacOS/<name> (a copy of /bin/sleep) and returns the executable's path; `plist` is
  // a shell command that makes "Contents/Info.plist", run in the bundle's folder (for one,
  // "mkfifo Contents/Info.plist").
  std::string PlantBundle(const std::string& folder, const std::string& name,
                          const std::string& plist) const;

  // Plants the bundles Fifo.app, Zero.app and Huge.app in <Home()>/Applications, whose
  // Info.plist is a FIFO that nobody writes, a link to /dev/zero and a file of 2 GiB, and runs a
  // program of the user's from each until this object goes, returning once each runs. Their
  // executables.
  std::vector<std::string> RunHostileBundles();

  // What the report and inventory scans meet of this user: gives the user a person's account
  // (uid kPersonUid, home Home()) in the account database under `root`, and plants, as the user,
  // in Library/Logs/DiagnosticReports `kFloodReports` crash reports "flood-NNNNN.crash" (each
  // naming the application "/opt/flood/NNNNN"), the report "flood.ips" of 300 KB of JSON
  // blocks that do not parse (100,000), a hang report whose name is the byte 0xFF (naming
  // "/opt/odd") and a "Retired" folder that is a link to `machineReports`, and in Applications
  // the bundles Mine.app and one named 0xFF ".app". All of it is five minutes old, but
  // flood.ips, four.
  void PlantHostileReports(const std::string& root, const std::string& machineReports) const;

 private:
  std::string m_home;
  std::vector<std::unique_ptr<ChildProcess>> m_running;
};

}  // namespace telemetry::testing
