// The machine's process forks, executions and exits, from the kernel's process-events connector
// (netlink; needs root), each with the /proc facts of the process read when it is handled.
//
// Contract:
//  1. Subscribe(listener) adds a listener. The first one opens the connector and starts the
//     feed's thread; when the last subscription goes, the thread ends and the connector is
//     closed. Subscribe gives an empty subscription (and says why in `error`) when the connector
//     cannot be opened or joined (no privilege, no such kernel support).
//  2. Listeners run on the feed's thread, one event at a time, in the order the events were
//     read, and must return promptly (hand the event on, never wait): while they run, the kernel
//     queues the next events, and drops what does not fit.
//  3. Only processes are reported: the forks that make threads and the exits of threads that do
//     not end their process are passed over. An event names the process by its id (`pid`), with
//     the facts known of it (ProcessFacts.h), never another process's:
//       fork: `facts` is the child (as its parent was at that moment), `parent` the parent;
//       exec: `facts` is the process with its new image, `before` what was known of it before;
//       exit: `facts` is what was last known of it (from its fork or exec, or read now), with
//             `waitStatus` as wait(2) gives it; `parent` as the kernel gives it, or, when the
//             kernel gives none (the process was reaped before the kernel wrote its exit), the
//             parent in `facts`.
//     Facts that could not be had are null: the process was gone (or its id reused) before it
//     could be read. The texts are read within the bounds of ProcessFacts.h.
//  4. The kernel's loss notice (the connector dropped events that did not fit the socket) is
//     counted, and one line on stderr tells each episode of losses (an episode ends after a
//     second without one). After a loss, what was remembered of a process before it is trusted
//     only when /proc confirms the process's start time.
//  5. Destroying a subscription removes its listener; once the destructor returns, the listener
//     does not run any more (a call on the feed's thread is waited for, unless the subscription
//     is destroyed on that thread, from a listener). Any thread.
//  6. What is remembered is bounded: at most kMaxRemembered processes, texts within their bounds.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "feeds/LossRun.h"
#include "procevents/ProcessFacts.h"

namespace platform::procevents {

inline constexpr size_t kMaxRemembered = 65536;

enum class EventKind : uint8_t { kFork, kExec, kExit };

struct Event {
  EventKind kind = EventKind::kExec;
  pid_t pid = 0;
  struct timespec time {};  // wall clock
  std::shared_ptr<const ProcessFacts> facts;
  std::shared_ptr<const ProcessFacts> before;  // exec only
  pid_t parent = 0;                            // fork: the parent; exit: see rule 3
  std::shared_ptr<const ProcessFacts> parentFacts;  // fork only, when known
  int waitStatus = 0;                          // exit only
};

using Listener = std::function<void(const Event&)>;

class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  explicit operator bool() const { return m_id != 0; }
  void Reset();

 private:
  friend Subscription Subscribe(Listener listener, std::string* error);
  explicit Subscription(uint64_t id) : m_id(id) {}
  uint64_t m_id = 0;
};

Subscription Subscribe(Listener listener, std::string* error = nullptr);

// Counts of the process's feed since it started (they survive its stops).
struct Counters {
  uint64_t events = 0;       // process events handed to listeners
  uint64_t lossNotices = 0;  // the kernel's notices of dropped events
  uint64_t unknown = 0;      // events whose process could not be read in time
  uint64_t notRemembered = 0;  // processes left out of the memory, which was full
  size_t remembered = 0;     // processes remembered now
};
Counters GetCounters();

// Rule 4's episodes: Note tells whether a loss notice at `now` begins a new episode (the first
// one, or one more than kGap after the last). One thread.
class LossEpisodes {
 public:
  static constexpr std::chrono::seconds kGap{1};
  bool Note(std::chrono::steady_clock::time_point now) { return m_run.NoteAt(now, kGap); }

 private:
  feeds::LossRun m_run;
};

}  // namespace platform::procevents
