// Run loops over epoll, with version 0 sources, descriptor sources and timers.
//
// Locking: one process-wide mutex guards the state that threads share: the contents of every
// loop's modes, which loops a source or timer is in, signalled flags, enabled descriptor
// callbacks, timer deadlines and pending stops. Changes of that state are rare and short; the
// waiting and every callout happen without it. Each loop wakes through its own eventfd and times
// its waits with its own timerfd (uptime clock); its epoll registrations belong to its thread.
//
// Lifetimes: a loop holds a reference to each source and timer in its modes. Sources and timers
// point back at their loops without a reference; a loop that is being freed removes itself from
// them under the mutex, so a back pointer read under the mutex is always to a loop whose memory
// is still there. Where such a loop must be used outside the mutex, it is retained with
// TryRetain, which fails for a loop already on its way out (which then cleans up itself).

#include <CoreFoundation/CFFileDescriptor.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFString.h>
#include <dispatch/blockingWait.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/threadLocal.h"
#include "object.h"
#include "runLoopMainQueue.h"

struct __CFRunLoop;
struct __CFFileDescriptor;

namespace {

std::mutex& Lock() {
  // Never destroyed: loops of threads that end during exit still take it.
  static auto* lock = new std::mutex;
  return *lock;
}

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t Uptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Nanoseconds from now for a number of seconds, saturating.
int64_t Deadline(int64_t now, double seconds) {
  if (std::isnan(seconds)) {
    return now;
  }
  const double ns = seconds * 1e9;
  if (ns >= static_cast<double>(kNever - now)) {
    return kNever;
  }
  if (ns <= -static_cast<double>(now)) {
    return 0;
  }
  return now + static_cast<int64_t>(ns);
}

// The uptime deadline of a wall-clock fire date.
int64_t DeadlineOf(CFAbsoluteTime fireDate) {
  const int64_t now = Uptime();
  return Deadline(now, fireDate - CFAbsoluteTimeGetCurrent());
}

const char kDefaultModeName[] = "kCFRunLoopDefaultMode";
const char kCommonModesName[] = "kCFRunLoopCommonModes";

// The modes a mode argument stands for: the common modes stand for the default mode.
std::string ModeName(CFRunLoopMode mode, const char* function) {
  const std::string& name = cf::Text(mode, function);
  return name == kCommonModesName ? std::string(kDefaultModeName) : name;
}

bool IsCommonMode(const std::string& name) {
  return name == kDefaultModeName;
}

// epoll tags: the kind of descriptor in the upper half, the descriptor in the lower.
enum : uint64_t { kTagDescriptor = 0, kTagWake = 1, kTagTimer = 2, kTagMainQueue = 3 };
uint64_t Tag(uint64_t kind, int fd) {
  return (kind << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

struct __CFRunLoopSource final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kRunLoopSourceTypeID;
  __CFRunLoopSource(CFIndex order, const CFRunLoopSourceContext& context)
      : Object(kTypeID), m_order(order), m_context(context) {}
  __CFRunLoopSource(CFIndex order, __CFFileDescriptor* descriptor)
      : Object(kTypeID), m_order(order), m_descriptor(descriptor) {}
  ~__CFRunLoopSource() override;

  const CFIndex m_order;
  const CFRunLoopSourceContext m_context{};
  __CFFileDescriptor* const m_descriptor = nullptr;  // owned; set for descriptor sources

  // Guarded by Lock().
  bool m_valid = true;
  bool m_signalled = false;
  std::vector<std::pair<__CFRunLoop*, std::string>> m_memberships;
};

struct __CFRunLoopTimer final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kRunLoopTimerTypeID;
  __CFRunLoopTimer(CFAbsoluteTime fireDate, CFTimeInterval interval, CFIndex order,
                   CFRunLoopTimerCallBack callout, const CFRunLoopTimerContext& context)
      : Object(kTypeID),
        m_interval(interval > 0 ? interval : 0),
        m_order(order),
        m_callout(callout),
        m_context(context),
        m_deadline(DeadlineOf(fireDate)),
        m_fireDate(fireDate) {}
  ~__CFRunLoopTimer() override {
    if (m_context.release != nullptr) {
      m_context.release(m_context.info);
    }
  }

  const CFTimeInterval m_interval;
  const CFIndex m_order;
  const CFRunLoopTimerCallBack m_callout;
  const CFRunLoopTimerContext m_context;

  // Guarded by Lock().
  bool m_valid = true;
  int64_t m_deadline;         // uptime; kNever while a non-repeating timer fires
  CFAbsoluteTime m_fireDate;  // the same, as reported
  __CFRunLoop* m_loop = nullptr;
  std::vector<std::string> m_modes;
};

struct __CFFileDescriptor final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kFileDescriptorTypeID;
  __CFFileDescriptor(int fd, bool closeOnInvalidate, CFFileDescriptorCallBack callout,
                     const CFFileDescriptorContext& context)
      : Object(kTypeID),
        m_fd(fd),
        m_closeOnInvalidate(closeOnInvalidate),
        m_callout(callout),
        m_context(context),
        m_serial(s_nextSerial.fetch_add(1, std::memory_order_relaxed)) {}
  ~__CFFileDescriptor() override {
    // The source holds a reference, so none is left by now: only the descriptor to close.
    if (m_valid && m_closeOnInvalidate) {
      ::close(m_fd);
    }
    if (m_context.release != nullptr) {
      m_context.release(m_context.info);
    }
  }

  const int m_fd;
  const bool m_closeOnInvalidate;
  const CFFileDescriptorCallBack m_callout;
  const CFFileDescriptorContext m_context;
  // Tells apart descriptor objects that used the same descriptor number one after the other.
  const uint64_t m_serial;
  static inline std::atomic<uint64_t> s_nextSerial{1};

  // Guarded by Lock().
  bool m_valid = true;
  CFOptionFlags m_enabled = 0;
  __CFRunLoopSource* m_source = nullptr;  // not owned
};

struct Mode {
  std::vector<__CFRunLoopSource*> sources;  // each holds a reference
  std::vector<__CFRunLoopTimer*> timers;    // each holds a reference
};

struct __CFRunLoop final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kRunLoopTypeID;
  explicit __CFRunLoop(bool isMain);
  ~__CFRunLoop() override;

  // Writes the eventfd; safe under Lock() and from any thread while the loop is referenced.
  void Wake() const {
    const uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
  }

  // True when a run in that mode has nothing to wait for. Under Lock().
  bool Empty(const std::string& mode) const {
    if (m_isMain && IsCommonMode(mode)) {
      return false;  // the main queue is always there
    }
    auto it = m_modes.find(mode);
    return it == m_modes.end() || (it->second.sources.empty() && it->second.timers.empty());
  }

  const bool m_isMain;
  int m_epollFd = -1;
  int m_wakeFd = -1;
  int m_timerFd = -1;

  // Guarded by Lock().
  std::map<std::string, Mode> m_modes;
  int m_runs = 0;  // runs in progress (more than one when nested)
  bool m_stopPending = false;

  // Used by the loop's own thread only.
  struct Watch {
    uint32_t events;
    uint64_t serial;  // of the descriptor object it was added for
  };
  std::map<int, Watch> m_watched;  // descriptors in the epoll set
  int64_t m_armed = -1;            // the timerfd's deadline, -1 when disarmed
  bool m_mainQueueWatched = false;
  bool m_draining = false;  // inside the main queue's drain, which does not nest
};

namespace {

// Deferred work collected under Lock() and done after it is released, since it calls out or
// may free objects (which calls out).
struct Deferred {
  std::vector<const cf::Object*> releases;
  struct Call {
    void (*function)(void*, CFRunLoopRef, CFRunLoopMode);
    void* info;
    __CFRunLoop* loop;  // retained, released after the call
    std::string mode;
  };
  std::vector<Call> calls;

  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { Run(); }

  void Run() {
    std::vector<Call> pending = std::move(calls);
    calls.clear();
    for (Call& call : pending) {
      CFStringRef mode = cf::MakeString(call.mode);
      call.function(call.info, call.loop, mode);
      CFRelease(mode);
      call.loop->Release();
    }
    std::vector<const cf::Object*> drop = std::move(releases);
    releases.clear();
    for (const cf::Object* object : drop) {
      object->Release();
    }
  }
};

template <class T>
bool Erase(std::vector<T>& items, const T& item) {
  auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end()) {
    return false;
  }
  items.erase(it);
  return true;
}

// Takes a source out of one mode of a loop. Under Lock(); cancel is queued when a loop
// reference can be had for it.
void DetachSource(__CFRunLoop* loop, const std::string& mode, __CFRunLoopSource* source,
                  Deferred& later, bool loopRetained) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end() || std::find(it->second.sources.begin(), it->second.sources.end(),
                                             source) == it->second.sources.end()) {
    return;
  }
  if (source->m_descriptor == nullptr && source->m_context.cancel != nullptr) {
    if (loopRetained) {
      loop->Retain();
    } else if (!loop->TryRetain()) {
      return;  // the loop is being freed: its destructor removes the source and cancels it
    }
    later.calls.push_back({source->m_context.cancel, source->m_context.info, loop, mode});
  }
  Erase(it->second.sources, source);
  Erase(source->m_memberships, std::make_pair(loop, mode));
  later.releases.push_back(source);
  loop->Wake();
}

void DetachTimer(__CFRunLoop* loop, const std::string& mode, __CFRunLoopTimer* timer,
                 Deferred& later) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end() || !Erase(it->second.timers, timer)) {
    return;
  }
  Erase(timer->m_modes, mode);
  if (timer->m_modes.empty()) {
    timer->m_loop = nullptr;
  }
  later.releases.push_back(timer);
  loop->Wake();
}

// Wakes every loop a source is in. Under Lock().
void WakeLoopsOf(const __CFRunLoopSource* source) {
  for (const auto& [loop, mode] : source->m_memberships) {
    loop->Wake();
  }
}

void InvalidateTimer(__CFRunLoopTimer* timer) {
  Deferred later;
  std::lock_guard guard(Lock());
  timer->m_valid = false;
  if (timer->m_loop != nullptr) {
    __CFRunLoop* loop = timer->m_loop;
    for (const std::string& mode : std::vector<std::string>(timer->m_modes)) {
      DetachTimer(loop, mode, timer, later);
    }
  }
}

struct CurrentLoop {
  __CFRunLoop* loop = nullptr;
  ~CurrentLoop() {
    if (loop != nullptr) {
      loop->Release();  // the main loop is a constant: this does nothing for it
    }
  }
};
constinit quelt::ThreadLocalObject<CurrentLoop> t_current;

bool IsMainThread() {
  return gettid() == getpid();
}

__CFRunLoop* MainLoop() {
  static __CFRunLoop* main = [] {
    auto* loop = new __CFRunLoop(true);
    loop->MakeConstant();
    return loop;
  }();
  return main;
}

__CFRunLoop* Current() {
  CurrentLoop& current = t_current.Get();
  if (current.loop == nullptr) {
    current.loop = IsMainThread() ? MainLoop() : new __CFRunLoop(false);
  }
  return current.loop;
}

__CFRunLoop* LoopOf(CFRunLoopRef loop, const char* function) {
  return cf::MutableCast<__CFRunLoop>(loop, function);
}

// Brings the loop's epoll set in line with what a run in the mode waits for. The loop's thread,
// under Lock(). Descriptors that epoll refuses (regular files) are always ready: they go to
// ready.
void SyncWatches(__CFRunLoop* loop, const std::string& mode, std::vector<int>& ready) {
  std::map<int, __CFRunLoop::Watch> wanted;
  if (auto it = loop->m_modes.find(mode); it != loop->m_modes.end()) {
    for (const __CFRunLoopSource* source : it->second.sources) {
      const __CFFileDescriptor* d = source->m_descriptor;
      if (d == nullptr || !d->m_valid || !source->m_valid || d->m_enabled == 0) {
        continue;
      }
      uint32_t events = 0;
      if (d->m_enabled & kCFFileDescriptorReadCallBack) {
        events |= EPOLLIN | EPOLLRDHUP;
      }
      if (d->m_enabled & kCFFileDescriptorWriteCallBack) {
        events |= EPOLLOUT;
      }
      auto [slot, added] = wanted.try_emplace(d->m_fd, __CFRunLoop::Watch{0, d->m_serial});
      slot->second.events |= events;
    }
  }
  for (auto it = loop->m_watched.begin(); it != loop->m_watched.end();) {
    auto want = wanted.find(it->first);
    if (want == wanted.end() || want->second.serial != it->second.serial) {
      // Errors are expected here: a closed descriptor has left the set by itself.
      epoll_ctl(loop->m_epollFd, EPOLL_CTL_DEL, it->first, nullptr);
      it = loop->m_watched.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [fd, watch] : wanted) {
    auto it = loop->m_watched.find(fd);
    if (it != loop->m_watched.end() && it->second.events == watch.events) {
      continue;
    }
    epoll_event ev{};
    ev.events = watch.events;
    ev.data.u64 = Tag(kTagDescriptor, fd);
    int rc = epoll_ctl(loop->m_epollFd, it == loop->m_watched.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                       fd, &ev);
    if (rc != 0 && errno == ENOENT) {
      rc = epoll_ctl(loop->m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc == 0) {
      loop->m_watched[fd] = watch;
    } else {
      if (errno == EPERM) {
        ready.push_back(fd);
      }
      loop->m_watched.erase(fd);
    }
  }
  // The main queue is served in the common modes, and not from inside its own drain (a block
  // that runs a nested loop), which would return at once and leave the descriptor readable.
  const int mainFd = loop->m_isMain ? cf::MainQueueWakeupFd() : -1;
  const bool wantMain = mainFd >= 0 && IsCommonMode(mode) && !loop->m_draining;
  if (wantMain != loop->m_mainQueueWatched) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(kTagMainQueue, mainFd);
    if (epoll_ctl(loop->m_epollFd, wantMain ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, mainFd, &ev) == 0) {
      loop->m_mainQueueWatched = wantMain;
    }
  }
}

// The descriptor callouts for a descriptor that epoll reported ready. Under Lock(); the callouts
// are returned with their descriptor retained.
void CollectDescriptorCallouts(__CFRunLoop* loop, const std::string& mode, int fd, uint32_t events,
                               std::vector<std::pair<__CFFileDescriptor*, CFOptionFlags>>& out) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end()) {
    return;
  }
  CFOptionFlags ready = 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    ready |= kCFFileDescriptorReadCallBack;
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    ready |= kCFFileDescriptorWriteCallBack;
  }
  for (__CFRunLoopSource* source : it->second.sources) {
    __CFFileDescriptor* d = source->m_descriptor;
    if (d == nullptr || d->m_fd != fd || !d->m_valid || !source->m_valid) {
      continue;
    }
    const CFOptionFlags fired = d->m_enabled & ready;
    if (fired == 0) {
      continue;
    }
    d->m_enabled &= ~fired;  // one-shot
    d->Retain();
    out.emplace_back(d, fired);
  }
}

void ArmTimer(__CFRunLoop* loop, int64_t deadline) {
  if (deadline == loop->m_armed) {
    return;
  }
  itimerspec setting{};
  if (deadline != kNever) {
    const int64_t at = std::max<int64_t>(deadline, 1);
    setting.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(at % 1000000000);
  }
  timerfd_settime(loop->m_timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
  loop->m_armed = deadline == kNever ? -1 : deadline;
}

// Fires the timers of the mode that are due. Called with the lock held; returns with it held.
void FireTimers(std::unique_lock<std::mutex>& lock, __CFRunLoop* loop, const std::string& mode) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end() || it->second.timers.empty()) {
    return;
  }
  const int64_t now = Uptime();
  std::vector<__CFRunLoopTimer*> due;
  for (__CFRunLoopTimer* timer : it->second.timers) {
    if (timer->m_valid && timer->m_deadline <= now) {
      due.push_back(timer);
    }
  }
  std::sort(due.begin(), due.end(), [](const __CFRunLoopTimer* a, const __CFRunLoopTimer* b) {
    return a->m_deadline != b->m_deadline ? a->m_deadline < b->m_deadline : a->m_order < b->m_order;
  });
  std::vector<std::pair<__CFRunLoopTimer*, bool>> firing;  // timer, repeats
  for (__CFRunLoopTimer* timer : due) {
    timer->Retain();
    const bool repeats = timer->m_interval > 0;
    if (repeats) {
      // The next fire date after now on the timer's own grid, skipping missed intervals.
      const int64_t step = std::max<int64_t>(Deadline(0, timer->m_interval), 1);
      const int64_t missed = (now - timer->m_deadline) / step;
      timer->m_deadline = timer->m_deadline > kNever - (missed + 1) * step
                              ? kNever
                              : timer->m_deadline + (missed + 1) * step;
      timer->m_fireDate += static_cast<double>(missed + 1) * timer->m_interval;
    } else {
      timer->m_deadline = kNever;
    }
    firing.emplace_back(timer, repeats);
  }
  for (auto [timer, repeats] : firing) {
    // An earlier callout of this pass may have invalidated or removed it.
    auto mode_it = loop->m_modes.find(mode);
    const bool still = timer->m_valid && mode_it != loop->m_modes.end() &&
                       std::find(mode_it->second.timers.begin(), mode_it->second.timers.end(),
                                 timer) != mode_it->second.timers.end();
    lock.unlock();
    if (still) {
      timer->m_callout(timer, timer->m_context.info);
      if (!repeats) {
        InvalidateTimer(timer);
      }
    }
    timer->Release();
    lock.lock();
  }
}

// Performs the signalled version 0 sources of the mode. Lock held on entry and exit; returns
// how many were performed.
size_t PerformSources(std::unique_lock<std::mutex>& lock, __CFRunLoop* loop,
                      const std::string& mode) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end()) {
    return 0;
  }
  std::vector<__CFRunLoopSource*> signalled;
  for (__CFRunLoopSource* source : it->second.sources) {
    if (source->m_signalled && source->m_valid && source->m_descriptor == nullptr) {
      source->m_signalled = false;
      source->Retain();
      signalled.push_back(source);
    }
  }
  if (signalled.empty()) {
    return 0;
  }
  std::stable_sort(signalled.begin(), signalled.end(),
                   [](const __CFRunLoopSource* a, const __CFRunLoopSource* b) {
                     return a->m_order < b->m_order;
                   });
  for (__CFRunLoopSource* source : signalled) {
    // An earlier perform of this pass may have invalidated it.
    const bool valid = source->m_valid;
    lock.unlock();
    if (valid && source->m_context.perform != nullptr) {
      source->m_context.perform(source->m_context.info);
    }
    source->Release();
    lock.lock();
  }
  return signalled.size();
}

}  // namespace

__CFRunLoopSource::~__CFRunLoopSource() {
  if (m_descriptor != nullptr) {
    {
      std::lock_guard guard(Lock());
      if (m_descriptor->m_source == this) {
        m_descriptor->m_source = nullptr;
      }
    }
    m_descriptor->Release();
  } else if (m_context.release != nullptr) {
    m_context.release(m_context.info);
  }
}

__CFRunLoop::__CFRunLoop(bool isMain) : Object(kTypeID), m_isMain(isMain) {
  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m_epollFd < 0 || m_wakeFd < 0 || m_timerFd < 0) {
    cf::Fatal("CFRunLoopGetCurrent", "cannot make the run loop's descriptors");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Tag(kTagWake, m_wakeFd);
  epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &ev);
  ev.data.u64 = Tag(kTagTimer, m_timerFd);
  epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_timerFd, &ev);
}

__CFRunLoop::~__CFRunLoop() {
  // The count is zero already: the cancel callouts get the loop without a reference, and run
  // here rather than through Deferred (which would retain it).
  std::vector<std::pair<__CFRunLoopSource*, std::string>> cancels;
  std::vector<const cf::Object*> releases;
  {
    std::lock_guard guard(Lock());
    for (auto& [name, mode] : m_modes) {
      for (__CFRunLoopSource* source : mode.sources) {
        Erase(source->m_memberships, std::make_pair(this, name));
        if (source->m_descriptor == nullptr && source->m_context.cancel != nullptr) {
          cancels.emplace_back(source, name);
        }
        releases.push_back(source);
      }
      for (__CFRunLoopTimer* timer : mode.timers) {
        timer->m_modes.clear();
        timer->m_loop = nullptr;
        releases.push_back(timer);
      }
    }
    m_modes.clear();
  }
  for (auto& [source, name] : cancels) {
    CFStringRef mode = cf::MakeString(name);
    source->m_context.cancel(source->m_context.info, this, mode);
    CFRelease(mode);
  }
  for (const cf::Object* object : releases) {
    object->Release();
  }
  ::close(m_epollFd);
  ::close(m_wakeFd);
  ::close(m_timerFd);
}

namespace {

bool HasSignalledSource(const __CFRunLoop* loop, const std::string& mode) {
  auto it = loop->m_modes.find(mode);
  if (it == loop->m_modes.end()) {
    return false;
  }
  for (const __CFRunLoopSource* source : it->second.sources) {
    if (source->m_signalled && source->m_valid && source->m_descriptor == nullptr) {
      return true;
    }
  }
  return false;
}

int64_t EarliestTimer(const __CFRunLoop* loop, const std::string& mode) {
  int64_t earliest = kNever;
  if (auto it = loop->m_modes.find(mode); it != loop->m_modes.end()) {
    for (const __CFRunLoopTimer* timer : it->second.timers) {
      if (timer->m_valid) {
        earliest = std::min(earliest, timer->m_deadline);
      }
    }
  }
  return earliest;
}

CFRunLoopRunResult RunLocked(std::unique_lock<std::mutex>& lock, __CFRunLoop* loop,
                             const std::string& mode, int64_t deadline,
                             bool returnAfterSourceHandled) {
  bool waited = false;
  for (;;) {
    if (loop->m_stopPending) {
      loop->m_stopPending = false;
      return kCFRunLoopRunStopped;
    }
    if (loop->Empty(mode)) {
      return kCFRunLoopRunFinished;
    }
    FireTimers(lock, loop, mode);
    if (PerformSources(lock, loop, mode) > 0 && returnAfterSourceHandled) {
      return kCFRunLoopRunHandledSource;
    }
    if (loop->m_stopPending) {
      loop->m_stopPending = false;
      return kCFRunLoopRunStopped;
    }
    if (loop->Empty(mode)) {
      return kCFRunLoopRunFinished;
    }
    const int64_t now = Uptime();
    if (waited && now >= deadline) {
      return kCFRunLoopRunTimedOut;
    }

    std::vector<int> alwaysReady;
    SyncWatches(loop, mode, alwaysReady);
    const int64_t wakeAt = std::min(deadline, EarliestTimer(loop, mode));
    int timeout = -1;
    if (!alwaysReady.empty() || HasSignalledSource(loop, mode) || wakeAt <= now) {
      timeout = 0;
    } else {
      ArmTimer(loop, wakeAt);
    }
    lock.unlock();
    epoll_event events[32];
    // A loop run on a worker of the global queues holds it for as long as it runs: while it
    // waits, the pool must not count on it for the jobs queued meanwhile.
    if (timeout != 0) {
      dispatch_blocking_wait_begin();
    }
    const int count = epoll_wait(loop->m_epollFd, events, 32, timeout);
    if (timeout != 0) {
      dispatch_blocking_wait_end();
    }
    lock.lock();
    waited = true;

    std::vector<std::pair<__CFFileDescriptor*, CFOptionFlags>> callouts;
    bool drainMainQueue = false;
    for (int i = 0; i < count; ++i) {
      const uint64_t kind = events[i].data.u64 >> 32;
      const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      if (kind == kTagWake || kind == kTagTimer) {
        uint64_t value;
        ssize_t ignored = ::read(fd, &value, sizeof value);
        (void)ignored;
        if (kind == kTagTimer) {
          loop->m_armed = -1;  // an absolute one-shot timerfd disarms itself when it fires
        }
      } else if (kind == kTagMainQueue) {
        drainMainQueue = true;
      } else {
        CollectDescriptorCallouts(loop, mode, fd, events[i].events, callouts);
      }
    }
    for (int fd : alwaysReady) {
      CollectDescriptorCallouts(loop, mode, fd, EPOLLIN | EPOLLOUT, callouts);
    }
    if (drainMainQueue) {
      loop->m_draining = true;
      lock.unlock();
      cf::MainQueueDrain();
      lock.lock();
      loop->m_draining = false;
    }
    for (auto [descriptor, fired] : callouts) {
      const bool valid = descriptor->m_valid;
      lock.unlock();
      if (valid && descriptor->m_callout != nullptr) {
        descriptor->m_callout(descriptor, fired, descriptor->m_context.info);
      }
      descriptor->Release();
      lock.lock();
    }
    if (!callouts.empty() && returnAfterSourceHandled) {
      return kCFRunLoopRunHandledSource;
    }
  }
}

CFRunLoopRunResult Run(const std::string& mode, CFTimeInterval seconds,
                       bool returnAfterSourceHandled) {
  __CFRunLoop* loop = Current();
  const int64_t deadline = Deadline(Uptime(), seconds);
  std::unique_lock lock(Lock());
  ++loop->m_runs;
  CFRunLoopRunResult result = RunLocked(lock, loop, mode, deadline, returnAfterSourceHandled);
  // A stop is for the run it arrived in: one that came while the run was ending for another
  // reason must not end the next run of this thread, which may be another task's.
  if (--loop->m_runs == 0) {
    loop->m_stopPending = false;
  }
  return result;
}

}  // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void) {
  return cf::kRunLoopTypeID;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
  return Current();
}

CFRunLoopRef CFRunLoopGetMain(void) {
  return MainLoop();
}

void CFRunLoopRun(void) {
  CFRunLoopRunResult result;
  do {
    result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
  } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
  // The mode is taken as named: running "in the common modes" is running in no mode.
  return Run(cf::Text(mode, __func__), seconds, returnAfterSourceHandled != 0);
}

void CFRunLoopStop(CFRunLoopRef loop) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  std::lock_guard guard(Lock());
  if (l->m_runs > 0) {
    l->m_stopPending = true;
    l->Wake();
  }
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
  LoopOf(loop, __func__)->Wake();
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  const std::string name = ModeName(mode, __func__);
  Deferred later;
  std::lock_guard guard(Lock());
  if (!s->m_valid) {
    return;
  }
  Mode& m = l->m_modes[name];
  if (std::find(m.sources.begin(), m.sources.end(), s) != m.sources.end()) {
    return;
  }
  s->Retain();
  m.sources.push_back(s);
  s->m_memberships.emplace_back(l, name);
  if (s->m_descriptor == nullptr && s->m_context.schedule != nullptr) {
    l->Retain();
    later.calls.push_back({s->m_context.schedule, s->m_context.info, l, name});
  }
  l->Wake();
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  const std::string name = ModeName(mode, __func__);
  Deferred later;
  std::lock_guard guard(Lock());
  DetachSource(l, name, s, later, true);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  const std::string name = ModeName(mode, __func__);
  std::lock_guard guard(Lock());
  auto it = l->m_modes.find(name);
  return it != l->m_modes.end() && std::find(it->second.sources.begin(), it->second.sources.end(),
                                             s) != it->second.sources.end();
}

void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  const std::string name = ModeName(mode, __func__);
  std::lock_guard guard(Lock());
  if (!t->m_valid || (t->m_loop != nullptr && t->m_loop != l)) {
    return;
  }
  Mode& m = l->m_modes[name];
  if (std::find(m.timers.begin(), m.timers.end(), t) != m.timers.end()) {
    return;
  }
  t->Retain();
  m.timers.push_back(t);
  t->m_loop = l;
  t->m_modes.push_back(name);
  l->Wake();
}

void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  const std::string name = ModeName(mode, __func__);
  Deferred later;
  std::lock_guard guard(Lock());
  DetachTimer(l, name, t, later);
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  __CFRunLoop* l = LoopOf(loop, __func__);
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  const std::string name = ModeName(mode, __func__);
  std::lock_guard guard(Lock());
  auto it = l->m_modes.find(name);
  return it != l->m_modes.end() && std::find(it->second.timers.begin(), it->second.timers.end(),
                                             t) != it->second.timers.end();
}

// Sources.

CFTypeID CFRunLoopSourceGetTypeID(void) {
  return cf::kRunLoopSourceTypeID;
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context) {
  if (context == nullptr || context->version != 0) {
    return nullptr;
  }
  CFRunLoopSourceContext copy = *context;
  if (copy.retain != nullptr) {
    copy.info = const_cast<void*>(copy.retain(copy.info));
  }
  return new __CFRunLoopSource(order, copy);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  std::lock_guard guard(Lock());
  if (s->m_valid) {
    s->m_signalled = true;
  }
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  Deferred later;
  std::lock_guard guard(Lock());
  if (!s->m_valid) {
    return;
  }
  s->m_valid = false;
  s->m_signalled = false;
  for (const auto& [loop, mode] : std::vector(s->m_memberships)) {
    DetachSource(loop, mode, s, later, false);
  }
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  auto* s = cf::MutableCast<__CFRunLoopSource>(source, __func__);
  std::lock_guard guard(Lock());
  return s->m_valid;
}

// Timers.

CFTypeID CFRunLoopTimerGetTypeID(void) {
  return cf::kRunLoopTimerTypeID;
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  if (callout == nullptr) {
    cf::Fatal(__func__, "null callout");
  }
  CFRunLoopTimerContext copy{};
  if (context != nullptr) {
    copy = *context;
    if (copy.retain != nullptr) {
      copy.info = const_cast<void*>(copy.retain(copy.info));
    }
  }
  return new __CFRunLoopTimer(fireDate, interval, order, callout, copy);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  InvalidateTimer(cf::MutableCast<__CFRunLoopTimer>(timer, __func__));
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  std::lock_guard guard(Lock());
  return t->m_valid;
}

CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) {
  return cf::Cast<__CFRunLoopTimer>(timer, __func__)->m_interval;
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  std::lock_guard guard(Lock());
  return t->m_fireDate;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  auto* t = cf::MutableCast<__CFRunLoopTimer>(timer, __func__);
  const int64_t deadline = DeadlineOf(fireDate);
  std::lock_guard guard(Lock());
  t->m_deadline = deadline;
  t->m_fireDate = fireDate;
  if (t->m_loop != nullptr) {
    t->m_loop->Wake();
  }
}

// Descriptors.

CFTypeID CFFileDescriptorGetTypeID(void) {
  return cf::kFileDescriptorTypeID;
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context) {
  if (fd < 0) {
    return nullptr;
  }
  CFFileDescriptorContext copy{};
  if (context != nullptr) {
    copy = *context;
    if (copy.retain != nullptr) {
      copy.info = copy.retain(copy.info);
    }
  }
  return new __CFFileDescriptor(fd, closeOnInvalidate != 0, callout, copy);
}

CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(
    CFFileDescriptorRef descriptor) {
  return cf::Cast<__CFFileDescriptor>(descriptor, __func__)->m_fd;
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef descriptor, CFOptionFlags callBackTypes) {
  auto* d = cf::MutableCast<__CFFileDescriptor>(descriptor, __func__);
  std::lock_guard guard(Lock());
  if (!d->m_valid) {
    return;
  }
  d->m_enabled |= callBackTypes & (kCFFileDescriptorReadCallBack | kCFFileDescriptorWriteCallBack);
  if (d->m_source != nullptr) {
    WakeLoopsOf(d->m_source);
  }
}

void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef descriptor, CFOptionFlags callBackTypes) {
  auto* d = cf::MutableCast<__CFFileDescriptor>(descriptor, __func__);
  std::lock_guard guard(Lock());
  d->m_enabled &= ~callBackTypes;
  if (d->m_source != nullptr) {
    WakeLoopsOf(d->m_source);
  }
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef descriptor) {
  auto* d = cf::MutableCast<__CFFileDescriptor>(descriptor, __func__);
  __CFRunLoopSource* source = nullptr;
  {
    std::lock_guard guard(Lock());
    if (!d->m_valid) {
      return;
    }
    d->m_valid = false;
    d->m_enabled = 0;
    if (d->m_source != nullptr && d->m_source->TryRetain()) {
      source = d->m_source;
    }
  }
  if (source != nullptr) {
    CFRunLoopSourceInvalidate(source);
    source->Release();
  }
  if (d->m_closeOnInvalidate) {
    ::close(d->m_fd);
  }
}

Boolean CFFileDescriptorIsValid(CFFileDescriptorRef descriptor) {
  auto* d = cf::MutableCast<__CFFileDescriptor>(descriptor, __func__);
  std::lock_guard guard(Lock());
  return d->m_valid;
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef,
                                                       CFFileDescriptorRef descriptor,
                                                       CFIndex order) {
  auto* d = cf::MutableCast<__CFFileDescriptor>(descriptor, __func__);
  std::lock_guard guard(Lock());
  if (!d->m_valid) {
    return nullptr;
  }
  if (d->m_source != nullptr && d->m_source->TryRetain()) {
    return d->m_source;
  }
  d->Retain();
  d->m_source = new __CFRunLoopSource(order, d);
  return d->m_source;
}

}  // extern "C"
