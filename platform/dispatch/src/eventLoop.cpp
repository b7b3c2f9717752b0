// The event loop: one epoll set holding a timerfd per clock, the inotify
// descriptor, the signalfd, the eventfd of forwarded signals and the
// descriptors of read and write sources. The poller (one thread at a time: the
// loop's own thread first, later a worker polling went to) only records what
// happened and hands it to the sources (or queues dispatch_after work); no
// caller's code runs while a thread polls.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace dispatch_impl {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// epoll tags; descriptor registrations get ids from kFirstFdId on.
constexpr uint64_t kUptimeTimerTag = 1;
constexpr uint64_t kWallTimerTag = 2;
constexpr uint64_t kInotifyTag = 3;
constexpr uint64_t kSignalFdTag = 4;
constexpr uint64_t kForwardTag = 5;
constexpr uint64_t kFirstFdId = 16;

// Buffers of inotify events read before they are delivered.
constexpr int kInotifyReadsPerWake = 4;

// A folder's watch asks for changes of its entries and of itself. inotify also tells a
// folder's watch of every write to a file in it (and of the files' attributes, which
// ReadInotify drops): what a folder's source never reports, and a folder of busy files (the
// parent of a watched folder can be /tmp, a database's folder holds its log) would wake the
// loop for each write. A file's watch asks for its writes too. Every watch of one inode asks
// for the same events, so that two sources on it (inotify hands both the same watch) never
// narrow each other's mask: an inode is a folder or a file, whoever watches it.
constexpr uint32_t kFolderWatchMask = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kFileWatchMask = kFolderWatchMask | IN_MODIFY;

// Signals that landed on a thread that does not block them, counted by the
// forwarding handler until the event thread collects them. The handler a
// caller had installed before the first source keeps being called.
std::atomic<uint32_t> s_forwarded[NSIG];
std::atomic<int> s_forwardFd{-1};
struct sigaction s_previous[NSIG];

void ForwardSignal(int signo, siginfo_t* info, void* context) {
  int saved = errno;
  if (signo > 0 && signo < NSIG) {
    s_forwarded[signo].fetch_add(1, std::memory_order_relaxed);
    uint64_t one = 1;
    ssize_t ignored = write(s_forwardFd.load(std::memory_order_relaxed), &one, sizeof one);
    (void)ignored;
    const struct sigaction& previous = s_previous[signo];
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signo, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signo);
    }
  }
  errno = saved;
}

int Index(TimerClock clock) {
  return clock == TimerClock::kUptime ? 0 : 1;
}

void ReadCounter(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct EventLoop::Impl {
  int epoll = -1;
  int timerFd[2] = {-1, -1};
  int64_t programmed[2] = {kNever, kNever};
  std::multimap<int64_t, TimerEntry*> timers[2];
  int inotify = -1;
  int signalFd = -1;
  int forwardFd = -1;
  sigset_t signalMask;
  bool forwarding[NSIG] = {};
  uint64_t nextFdId = kFirstFdId;
  std::unordered_map<uint64_t, Source*> fds;
  // A watch serves the sources of its inode ("self") and the folder sources
  // whose parent folder it is ("parent", to see the folder being removed).
  struct Watcher {
    Source* source;
    bool parent;
  };
  std::unordered_map<int, std::vector<Watcher>> watches;
  std::unordered_map<int, std::vector<Source*>> signals;
};

EventLoop& EventLoop::Get() {
  // Never destroyed: the event thread runs until the process ends.
  static EventLoop* loop = new EventLoop;
  return *loop;
}

EventLoop::EventLoop() : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  d.epoll = epoll_create1(EPOLL_CLOEXEC);
  d.timerFd[0] = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  d.timerFd[1] = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  d.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  sigemptyset(&d.signalMask);
  d.signalFd = signalfd(-1, &d.signalMask, SFD_CLOEXEC | SFD_NONBLOCK);
  d.forwardFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.epoll < 0 || d.timerFd[0] < 0 || d.timerFd[1] < 0 || d.signalFd < 0 || d.forwardFd < 0) {
    Crash("cannot create the event thread's descriptors");
  }
  s_forwardFd.store(d.forwardFd);
  auto add = [&](int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (fd >= 0 && epoll_ctl(d.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      Crash("cannot watch the event thread's descriptors");
    }
  };
  add(d.timerFd[0], kUptimeTimerTag);
  add(d.timerFd[1], kWallTimerTag);
  add(d.inotify, kInotifyTag);  // without inotify (limit reached), vnode sources fail
  add(d.signalFd, kSignalFdTag);
  add(d.forwardFd, kForwardTag);
  SignalsBlocked blocked;
  std::thread([this] { Main(); }).detach();
}

void EventLoop::Main() {
  pthread_setname_np(pthread_self(), "dispatch-events");
  // Timers are due to the nanosecond: no slack on our own waits.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Polls until polling goes to another thread, and is a worker from then on.
  Pool::Get().PollThenWork();
}

void EventLoop::Poll() {
  Impl& d = *m_impl;
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(d.epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      Crash("epoll_wait failed on the event thread");
    }
    Pool& pool = Pool::Get();
    pool.EnterEvents();
    for (int i = 0; i < n; ++i) {
      switch (uint64_t tag = events[i].data.u64) {
        case kUptimeTimerTag:
          ReadCounter(d.timerFd[0]);
          FireTimers(TimerClock::kUptime);
          break;
        case kWallTimerTag:
          // ECANCELED when the wall clock was set: re-examine every deadline.
          ReadCounter(d.timerFd[1]);
          {
            std::lock_guard lock(m_mutex);
            d.programmed[1] = kNever;
          }
          FireTimers(TimerClock::kWall);
          break;
        case kInotifyTag:
          ReadInotify();
          break;
        case kSignalFdTag:
          ReadSignals();
          break;
        case kForwardTag:
          ReadForwardedSignals();
          break;
        default:
          FdEvent(tag, events[i].events);
          break;
      }
    }
    if (pool.LeaveEvents()) {
      return;
    }
  }
}

// ---- Timers -----------------------------------------------------------------

void EventLoop::ProgramTimerLocked(TimerClock clock) {
  Impl& d = *m_impl;
  int c = Index(clock);
  int64_t earliest = d.timers[c].empty() ? kNever : d.timers[c].begin()->first;
  if (earliest == d.programmed[c]) {
    return;
  }
  d.programmed[c] = earliest;
  itimerspec setting{};
  int flags = 0;
  if (earliest != kNever) {
    int64_t at = std::max<int64_t>(earliest, 1);  // 0 would disarm
    setting.it_value.tv_sec = at / 1000000000;
    setting.it_value.tv_nsec = at % 1000000000;
    flags = TFD_TIMER_ABSTIME;
    if (clock == TimerClock::kWall) {
      flags |= TFD_TIMER_CANCEL_ON_SET;
    }
  }
  timerfd_settime(d.timerFd[c], flags, &setting, nullptr);
}

void EventLoop::ArmLocked(TimerEntry* entry) {
  if (!entry->scheduled || entry->armed) {
    return;
  }
  Impl& d = *m_impl;
  int c = Index(entry->clock);
  entry->position = d.timers[c].emplace(entry->deadline, entry);
  entry->armed = true;
  if (entry->position == d.timers[c].begin()) {
    ProgramTimerLocked(entry->clock);
  }
}

void EventLoop::DisarmLocked(TimerEntry* entry) {
  if (!entry->armed) {
    return;
  }
  Impl& d = *m_impl;
  int c = Index(entry->clock);
  bool first = entry->position == d.timers[c].begin();
  d.timers[c].erase(entry->position);
  entry->armed = false;
  if (first) {
    ProgramTimerLocked(entry->clock);
  }
}

void EventLoop::SetTimer(TimerEntry* entry, TimerClock clock, int64_t deadline, int64_t interval,
                         uint64_t generation, bool arm) {
  std::lock_guard lock(m_mutex);
  DisarmLocked(entry);
  entry->clock = clock;
  entry->deadline = deadline;
  entry->interval = interval;
  entry->generation = generation;
  entry->scheduled = true;
  if (arm) {
    ArmLocked(entry);
  }
}

void EventLoop::ClearTimer(TimerEntry* entry) {
  std::lock_guard lock(m_mutex);
  DisarmLocked(entry);
  entry->scheduled = false;
}

void EventLoop::ArmTimer(TimerEntry* entry) {
  std::lock_guard lock(m_mutex);
  ArmLocked(entry);
}

void EventLoop::DisarmTimer(TimerEntry* entry) {
  std::lock_guard lock(m_mutex);
  DisarmLocked(entry);
}

void EventLoop::After(TimerClock clock, int64_t deadline, Queue* queue, const Job& job) {
  auto* entry = new TimerEntry;
  entry->clock = clock;
  entry->deadline = deadline;
  entry->scheduled = true;
  entry->queue = queue;
  entry->job = job;
  entry->after = true;
  std::lock_guard lock(m_mutex);
  ArmLocked(entry);
}

void EventLoop::FireTimers(TimerClock clock) {
  struct Fire {
    Source* source;
    uint64_t generation;
    uint64_t count;
  };
  std::vector<Fire> fires;
  std::vector<TimerEntry*> afters;
  {
    std::lock_guard lock(m_mutex);
    Impl& d = *m_impl;
    int c = Index(clock);
    int64_t now = ClockNow(clock);
    auto& timers = d.timers[c];
    while (!timers.empty() && timers.begin()->first <= now) {
      TimerEntry* entry = timers.begin()->second;
      timers.erase(timers.begin());
      entry->armed = false;
      if (entry->after) {
        afters.push_back(entry);
        continue;
      }
      uint64_t count = 1;
      if (entry->interval > 0) {
        // Fires missed while we were late are merged into this one.
        int64_t missed = (now - entry->deadline) / entry->interval;
        count += static_cast<uint64_t>(missed);
        int64_t next;
        if (__builtin_mul_overflow(missed + 1, entry->interval, &next) ||
            __builtin_add_overflow(entry->deadline, next, &next)) {
          entry->scheduled = false;
        } else {
          entry->deadline = next;
          entry->position = timers.emplace(next, entry);
          entry->armed = true;
        }
      } else {
        entry->scheduled = false;
      }
      Retain(entry->source);
      fires.push_back({entry->source, entry->generation, count});
    }
    ProgramTimerLocked(clock);
  }
  for (const Fire& fire : fires) {
    fire.source->TimerFired(fire.generation, fire.count);
    Release(fire.source);
  }
  for (TimerEntry* entry : afters) {
    Enqueue(entry->queue, entry->job);
    Release(entry->queue);
    delete entry;
  }
}

// ---- Descriptors ------------------------------------------------------------

uint64_t EventLoop::AddFd(Source* source, int fd, uint32_t events) {
  std::lock_guard lock(m_mutex);
  Impl& d = *m_impl;
  uint64_t id = d.nextFdId++;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  if (epoll_ctl(d.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    return 0;
  }
  d.fds.emplace(id, source);
  return id;
}

void EventLoop::RearmFd(int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  epoll_ctl(m_impl->epoll, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::RemoveFd(int fd, uint64_t id) {
  {
    std::lock_guard lock(m_mutex);
    m_impl->fds.erase(id);
  }
  epoll_ctl(m_impl->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::FdEvent(uint64_t id, uint32_t events) {
  Source* source;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_impl->fds.find(id);
    if (found == m_impl->fds.end()) {
      return;  // removed meanwhile
    }
    source = found->second;
    Retain(source);
  }
  source->FdReady(id, events);
  Release(source);
}

// ---- Vnodes -----------------------------------------------------------------

int EventLoop::AddVnode(Source* source, int fd, bool folder) {
  Impl& d = *m_impl;
  if (d.inotify < 0) {
    errno = EMFILE;
    return -1;
  }
  // The descriptor's /proc link resolves to its inode even when the file was
  // renamed or deleted since it was opened.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::lock_guard lock(m_mutex);
  int watch =
      inotify_add_watch(d.inotify, path.c_str(), folder ? kFolderWatchMask : kFileWatchMask);
  if (watch < 0) {
    return -1;
  }
  d.watches[watch].push_back({source, false});
  if (folder) {
    // A folder that is removed while open tells its own watch nothing; its
    // parent sees the entry go.
    int parent = inotify_add_watch(d.inotify, (path + "/..").c_str(), kFolderWatchMask);
    if (parent >= 0) {
      d.watches[parent].push_back({source, true});
    }
  }
  return watch;
}

void EventLoop::RemoveVnode(Source* source) {
  Impl& d = *m_impl;
  std::lock_guard lock(m_mutex);
  for (auto it = d.watches.begin(); it != d.watches.end();) {
    auto& watchers = it->second;
    watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                  [&](const Impl::Watcher& w) { return w.source == source; }),
                   watchers.end());
    if (watchers.empty()) {
      inotify_rm_watch(d.inotify, it->first);
      it = d.watches.erase(it);
    } else {
      ++it;
    }
  }
}

void EventLoop::ReadInotify() {
  Impl& d = *m_impl;
  std::unordered_map<int, uint32_t> masks;
  bool overflow = false;
  alignas(inotify_event) char buffer[16384];
  // A few buffers at a time, then deliver: a busy folder (a watched folder's
  // parent can be /tmp) may refill the queue as fast as a slow reader empties
  // it, and reading until it is empty would hold back every delivery, and the
  // other sources of this thread, meanwhile. What is left makes the
  // level-triggered descriptor ready again.
  for (int reads = 0; reads < kInotifyReadsPerWake; ++reads) {
    ssize_t n = read(d.inotify, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
      } else {
        // An event that names an entry is about a file in a watched folder: its attributes
        // are not the folder's.
        const uint32_t mask = event->len > 0 ? event->mask & ~uint32_t{IN_ATTRIB} : event->mask;
        if ((mask & ~uint32_t{IN_ISDIR}) != 0) {
          masks[event->wd] |= mask;
        }
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  struct Delivery {
    Source* source;
    uint32_t mask;
    bool parent;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(m_mutex);
    if (overflow) {
      // Events were lost: let every source look at its file again.
      for (auto& [watch, watchers] : d.watches) {
        masks[watch] |= IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_ISDIR;
      }
    }
    for (auto& [watch, mask] : masks) {
      auto found = d.watches.find(watch);
      if (found == d.watches.end()) {
        continue;
      }
      for (const Impl::Watcher& watcher : found->second) {
        Retain(watcher.source);
        deliveries.push_back({watcher.source, mask, watcher.parent});
      }
      if (mask & IN_IGNORED) {
        d.watches.erase(found);  // the kernel dropped the watch
      }
    }
  }
  for (const Delivery& delivery : deliveries) {
    delivery.source->VnodeChanged(delivery.mask, delivery.parent);
    Release(delivery.source);
  }
}

// ---- Signals ----------------------------------------------------------------

bool EventLoop::AddSignal(Source* source, int signo) {
  Impl& d = *m_impl;
  std::lock_guard lock(m_mutex);
  if (!sigismember(&d.signalMask, signo)) {
    sigaddset(&d.signalMask, signo);
    if (signalfd(d.signalFd, &d.signalMask, SFD_CLOEXEC | SFD_NONBLOCK) < 0) {
      sigdelset(&d.signalMask, signo);
      return false;
    }
  }
  if (!d.forwarding[signo]) {
    // A signal with a source no longer takes its default action (ending the
    // process, for most): the source is how the program handles it.
    struct sigaction forward {};
    forward.sa_sigaction = ForwardSignal;
    sigfillset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigaction(signo, &forward, &s_previous[signo]) != 0) {
      return false;
    }
    d.forwarding[signo] = true;
  }
  d.signals[signo].push_back(source);
  return true;
}

void EventLoop::RemoveSignal(Source* source, int signo) {
  std::lock_guard lock(m_mutex);
  auto& sources = m_impl->signals[signo];
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void EventLoop::DeliverSignal(int signo, uint64_t count) {
  std::vector<Source*> sources;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_impl->signals.find(signo);
    if (found == m_impl->signals.end()) {
      return;
    }
    sources = found->second;
    for (Source* source : sources) {
      Retain(source);
    }
  }
  for (Source* source : sources) {
    source->SignalsArrived(count);
    Release(source);
  }
}

void EventLoop::ReadSignals() {
  uint64_t counts[NSIG] = {};
  signalfd_siginfo info[16];
  // Under the mutex, as AddSignal changes the descriptor's mask.
  std::unique_lock lock(m_mutex);
  for (;;) {
    ssize_t n = read(m_impl->signalFd, info, sizeof info);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(signalfd_siginfo); ++i) {
      if (info[i].ssi_signo < NSIG) {
        ++counts[info[i].ssi_signo];
      }
    }
  }
  lock.unlock();
  for (int signo = 1; signo < NSIG; ++signo) {
    if (counts[signo]) {
      DeliverSignal(signo, counts[signo]);
    }
  }
}

void EventLoop::ReadForwardedSignals() {
  ReadCounter(m_impl->forwardFd);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (uint32_t count = s_forwarded[signo].exchange(0, std::memory_order_relaxed)) {
      DeliverSignal(signo, count);
    }
  }
}

}  // namespace dispatch_impl
