// The bookkeeping of unresponsive applications: which processes' applications have stopped
// responding, since when, and which of those episodes ended at a tick.
//
// Contract:
//  1. One tick (tryGetUnresponsiveApp) asks the window server about every process of the machine
//     (isProcessUnresponsive). A process found unresponsive that is not tracked starts an
//     episode: the time of that tick's question and the process's facts (ProcessInfo and the
//     enclosing bundle's copyright and short version) are kept. A tracked process found again
//     changes nothing, also when its id now names another process.
//  2. A tracked process not found at a tick (responsive again, exited, or no application any
//     more) ends its episode: its entry, with the facts gathered at the start and the duration
//     from the start to now in milliseconds, is in that tick's result, and it is no longer
//     tracked. An episode that falls between two ticks is never seen.
//  3. Times are read from the clock given at creation, the wall clock by default (seconds since
//     1970). A duration that is not above 0 (the clock set back) is 0.
//  4. Facts that cannot be gathered stay empty texts; "pid" and "duration" are always set.
//  5. Not thread-safe: one serial queue (the notifier's) runs every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace skimbel {

// One finished episode, as the notification carries it.
struct UnresponsiveInfo {
  int32_t pid = 0;
  std::string application;  // the executable's file name
  std::string appPath;      // the executable's full path
  std::string version;      // the bundle's short version
  std::string user;         // the account name of the process's user
  std::string publisher;    // the bundle's copyright
  uint64_t duration = 0;    // milliseconds

  // The seven text keys of a notification entry.
  std::map<std::string, std::string> toDict() const;
  // "pid: ..., application: ..., appPath: ..., version: ..., user: ..., publisher: ...,
  // duration: ..."
  std::string description() const;

  bool operator==(const UnresponsiveInfo&) const = default;
};

class AppUnresponsiveProvider {
 public:
  // Seconds since 1970.
  using Clock = std::function<double()>;

  static constexpr const char* copyRightKey = "NSHumanReadableCopyright";
  static constexpr const char* versionKey = "CFBundleShortVersionString";

  static double wallClock();

  explicit AppUnresponsiveProvider(Clock clock = wallClock);

  std::vector<UnresponsiveInfo> tryGetUnresponsiveApp();
  // Forgets every episode under way, announcing none.
  void clear();

 private:
  std::map<int32_t, double> listUnresponsiveProcesses();
  UnresponsiveInfo generateInfo(int32_t pid);
  uint64_t calculateDuration(double timestamp);

  Clock m_clock;
  std::map<int32_t, double> m_unresponsiveProcessMap;
  std::map<int32_t, UnresponsiveInfo> m_unresponsiveInfoCache;
};

}  // namespace skimbel
