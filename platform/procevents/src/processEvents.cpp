#include "procevents/ProcessEvents.h"

#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/threadLocal.h"
#include "procevents/ConnectorMessage.h"

namespace platform::procevents {

namespace {

constexpr const char* kProcRoot = "/proc";
// Room for a burst: a fork, an exec and an exit take about 80 bytes each on the wire and several
// hundred in the socket's accounting.
constexpr int kReceiveBuffer = 8 << 20;

using Listeners = std::vector<std::shared_ptr<const Listener>>;

struct Remembered {
  std::shared_ptr<const ProcessFacts> facts;
  uint64_t epoch = 0;  // the loss count when it was learnt
};

// Whether the calling thread is the feed's.
constinit quelt::ThreadLocal<bool> t_onFeedThread;

struct Feed {
  // Subscribing and stopping, never taken on the feed's thread.
  std::mutex lifecycle;
  // The listeners; never held while one runs.
  std::mutex listenersMutex;
  std::map<uint64_t, std::shared_ptr<const Listener>> listeners;
  std::shared_ptr<const Listeners> snapshot = std::make_shared<const Listeners>();
  uint64_t nextId = 1;
  // Held by the feed's thread while listeners run, so that a removal can wait for a call.
  std::mutex delivery;

  std::thread thread;  // under lifecycle
  int socket = -1;     // under lifecycle; read by the thread while it runs
  int wake = -1;
  std::atomic<bool> stopping{false};

  // The feed thread's own.
  std::unordered_map<pid_t, Remembered> remembered;
  uint64_t epoch = 0;
  LossEpisodes losses;

  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> lossNotices{0};
  std::atomic<uint64_t> unknown{0};
  std::atomic<uint64_t> notRemembered{0};
  std::atomic<size_t> rememberedCount{0};
};

Feed& TheFeed() {
  static Feed* feed = new Feed;  // lives until exit, used from any thread
  return *feed;
}

void NoteLoss(Feed& feed) {
  const uint64_t total = feed.lossNotices.fetch_add(1, std::memory_order_relaxed) + 1;
  ++feed.epoch;
  if (feed.losses.Note(std::chrono::steady_clock::now())) {
    fprintf(stderr,
            "process events: the kernel dropped process events that the feed could not take in "
            "time (loss notice %llu); they are not reported\n",
            static_cast<unsigned long long>(total));
    fflush(stderr);
  }
}

// What is remembered of `pid`, if it can be trusted: learnt since the last loss, or confirmed by
// /proc as the same process.
std::shared_ptr<const ProcessFacts> Known(Feed& feed, pid_t pid, uint64_t eventBootNs) {
  const auto found = feed.remembered.find(pid);
  if (found == feed.remembered.end()) {
    return nullptr;
  }
  if (found->second.epoch == feed.epoch) {
    return found->second.facts;
  }
  const auto now = ReadFacts(kProcRoot, pid, eventBootNs, kStatOnly);
  if (now && now->startTicks == found->second.facts->startTicks) {
    found->second.epoch = feed.epoch;
    return found->second.facts;
  }
  feed.remembered.erase(found);
  feed.rememberedCount.store(feed.remembered.size(), std::memory_order_relaxed);
  return nullptr;
}

void Remember(Feed& feed, pid_t pid, const std::shared_ptr<const ProcessFacts>& facts) {
  if (!facts) {
    feed.remembered.erase(pid);
  } else if (auto found = feed.remembered.find(pid); found != feed.remembered.end()) {
    found->second = {facts, feed.epoch};
  } else if (feed.remembered.size() < kMaxRemembered) {
    feed.remembered.emplace(pid, Remembered{facts, feed.epoch});
  } else {
    feed.notRemembered.fetch_add(1, std::memory_order_relaxed);
  }
  feed.rememberedCount.store(feed.remembered.size(), std::memory_order_relaxed);
}

void Forget(Feed& feed, pid_t pid) {
  feed.remembered.erase(pid);
  feed.rememberedCount.store(feed.remembered.size(), std::memory_order_relaxed);
}

// The facts to remember of a process: its arguments belong to its exec alone.
std::shared_ptr<const ProcessFacts> WithoutArguments(const ProcessFacts& facts) {
  auto kept = std::make_shared<ProcessFacts>();
  kept->pid = facts.pid;
  kept->ppid = facts.ppid;
  kept->session = facts.session;
  kept->ruid = facts.ruid;
  kept->euid = facts.euid;
  kept->rgid = facts.rgid;
  kept->egid = facts.egid;
  kept->startTicks = facts.startTicks;
  kept->startTime = facts.startTime;
  kept->executable = facts.executable;
  return kept;
}

std::shared_ptr<const ProcessFacts> Read(pid_t pid, uint64_t eventBootNs, unsigned parts) {
  auto facts = ReadFacts(kProcRoot, pid, eventBootNs, parts);
  return facts ? std::make_shared<const ProcessFacts>(std::move(*facts)) : nullptr;
}

// The event to report for one connector message, if it is about a process.
bool Describe(Feed& feed, const ConnectorEvent& message, const ClockOffsets& clocks, Event& event) {
  const uint64_t bootNs = message.timeNs + static_cast<uint64_t>(clocks.monotonicToBootNs);
  const int64_t wallNs = static_cast<int64_t>(message.timeNs) + clocks.monotonicToWallNs;
  event = Event();
  event.time.tv_sec = static_cast<time_t>(wallNs / 1'000'000'000);
  event.time.tv_nsec = static_cast<long>(wallNs % 1'000'000'000);
  event.pid = message.tgid;
  switch (message.kind) {
    case ConnectorKind::kFork: {
      if (message.pid != message.tgid) {
        return false;  // a new thread
      }
      event.kind = EventKind::kFork;
      event.parent = message.parentTgid;
      event.parentFacts = Known(feed, message.parentTgid, bootNs);
      if (!event.parentFacts) {
        event.parentFacts = Read(message.parentTgid, bootNs, kIds | kExecutable);
        Remember(feed, message.parentTgid, event.parentFacts);
      }
      if (event.parentFacts) {
        // The child is its parent's image until it executes another; its own start and session
        // come from its entry, else from the event.
        auto child = std::make_shared<ProcessFacts>(*event.parentFacts);
        child->pid = message.tgid;
        child->ppid = message.parentTgid;
        child->startTicks = bootNs / kNanosecondsPerTick;
        const int64_t startWallNs = wallNs;
        child->startTime.tv_sec = static_cast<time_t>(startWallNs / 1'000'000'000);
        child->startTime.tv_usec = static_cast<suseconds_t>(startWallNs % 1'000'000'000 / 1000);
        if (const auto own = ReadFacts(kProcRoot, message.tgid, bootNs, kStatOnly)) {
          child->startTicks = own->startTicks;
          child->startTime = own->startTime;
          child->session = own->session;
        }
        event.facts = std::move(child);
      } else {
        event.facts = Read(message.tgid, bootNs, kIds | kExecutable);
      }
      Remember(feed, message.tgid, event.facts);
      return true;
    }
    case ConnectorKind::kExec: {
      event.kind = EventKind::kExec;
      event.before = Known(feed, message.tgid, bootNs);
      event.facts = Read(message.tgid, bootNs, kAllFacts);
      if (event.facts) {
        Remember(feed, message.tgid, WithoutArguments(*event.facts));
      } else if (event.before) {
        // Gone before its new image could be read: what an exec keeps stays known for its exit,
        // and the image it left is no longer its own.
        auto kept = std::make_shared<ProcessFacts>();
        kept->pid = event.before->pid;
        kept->ppid = event.before->ppid;
        kept->session = event.before->session;
        kept->ruid = event.before->ruid;
        kept->rgid = event.before->rgid;
        kept->startTicks = event.before->startTicks;
        kept->startTime = event.before->startTime;
        Remember(feed, message.tgid, std::move(kept));
      } else {
        Forget(feed, message.tgid);
      }
      return true;
    }
    case ConnectorKind::kExit: {
      if (message.pid != message.tgid) {
        return false;  // a thread that does not end its process
      }
      event.kind = EventKind::kExit;
      event.parent = message.parentTgid;
      event.waitStatus = static_cast<int>(message.exitCode);
      event.facts = Known(feed, message.tgid, bootNs);
      if (!event.facts) {
        event.facts = Read(message.tgid, bootNs, kIds | kExecutable);
      }
      // The kernel names the parent only while the process is not yet released: one reaped
      // before the kernel wrote its exit (by a parent's wait that came first, or at once for a
      // parent that leaves its children to the kernel) comes with none, and was the child of
      // the parent known of it.
      if (event.parent == 0 && event.facts) {
        event.parent = event.facts->ppid;
      }
      Forget(feed, message.tgid);
      return true;
    }
  }
  return false;
}

void Deliver(Feed& feed, const Event& event) {
  std::lock_guard delivering(feed.delivery);
  std::shared_ptr<const Listeners> listeners;
  {
    std::lock_guard lock(feed.listenersMutex);
    listeners = feed.snapshot;
  }
  if (!event.facts) {
    feed.unknown.fetch_add(1, std::memory_order_relaxed);
  }
  feed.events.fetch_add(1, std::memory_order_relaxed);
  for (const auto& listener : *listeners) {
    (*listener)(event);
  }
}

bool HasListeners(Feed& feed) {
  std::lock_guard lock(feed.listenersMutex);
  return !feed.snapshot->empty();
}

void Run(Feed* feed) {
  t_onFeedThread.Set(true);
  std::vector<ConnectorEvent> messages;
  alignas(nlmsghdr) unsigned char buffer[8192];
  pollfd waits[2] = {{feed->socket, POLLIN, 0}, {feed->wake, POLLIN, 0}};
  while (!feed->stopping.load()) {
    if (::poll(waits, 2, -1) < 0) {
      continue;  // EINTR
    }
    for (;;) {
      if (feed->stopping.load()) {
        break;
      }
      uint32_t sender = 0;
      const ssize_t n = ReceiveDatagram(feed->socket, buffer, sizeof(buffer), sender);
      if (n < 0) {
        if (errno == ENOBUFS) {
          NoteLoss(*feed);
          continue;
        }
        if (errno == EINTR) {
          continue;
        }
        if (errno != EAGAIN) {
          fprintf(stderr, "process events: reading the connector failed: %s\n", strerror(errno));
        }
        break;
      }
      messages.clear();
      ParseDatagram(buffer, static_cast<size_t>(n), sender, messages);
      if (messages.empty()) {
        continue;
      }
      if (!HasListeners(*feed)) {
        continue;  // nobody to tell: nothing is read of /proc
      }
      const ClockOffsets clocks = ClockOffsets::Now();
      for (const ConnectorEvent& message : messages) {
        Event event;
        if (Describe(*feed, message, clocks, event)) {
          Deliver(*feed, event);
        }
      }
    }
  }
}

// Under feed.lifecycle.
bool StartFeed(Feed& feed, std::string* error) {
  if (feed.thread.joinable()) {
    return true;
  }
  std::string why;
  const int fd = OpenConnector(kReceiveBuffer, &why);
  if (fd < 0) {
    if (error) {
      *error = why;
    }
    return false;
  }
  if (feed.wake < 0) {
    feed.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  feed.socket = fd;
  feed.stopping.store(false);
  feed.remembered.clear();
  feed.rememberedCount.store(0);
  feed.thread = std::thread(Run, &feed);
  return true;
}

// Under feed.lifecycle, never on the feed's thread.
void StopFeed(Feed& feed) {
  if (!feed.thread.joinable()) {
    return;
  }
  feed.stopping.store(true);
  const uint64_t one = 1;
  (void)!::write(feed.wake, &one, sizeof(one));
  feed.thread.join();
  uint64_t drained = 0;
  (void)!::read(feed.wake, &drained, sizeof(drained));
  CloseConnector(feed.socket);
  feed.socket = -1;
}

void Remove(uint64_t id) {
  Feed& feed = TheFeed();
  const bool onFeedThread = t_onFeedThread.Get();
  std::unique_lock lifecycle(feed.lifecycle, std::defer_lock);
  if (!onFeedThread) {
    lifecycle.lock();
  }
  bool last = false;
  std::shared_ptr<const Listener> removed;
  {
    std::lock_guard lock(feed.listenersMutex);
    auto found = feed.listeners.find(id);
    if (found == feed.listeners.end()) {
      return;
    }
    removed = std::move(found->second);
    feed.listeners.erase(found);
    auto next = std::make_shared<Listeners>();
    for (const auto& [key, listener] : feed.listeners) {
      next->push_back(listener);
    }
    feed.snapshot = std::move(next);
    last = feed.listeners.empty();
  }
  if (onFeedThread) {
    return;  // the call running now is the caller's; the feed reads on until stopped outside
  }
  // A call that began with the old list has returned once the delivery lock is had.
  { std::lock_guard delivering(feed.delivery); }
  removed.reset();
  if (last) {
    StopFeed(feed);
  }
}

}  // namespace

Subscription::~Subscription() { Reset(); }

Subscription::Subscription(Subscription&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (m_id != 0) {
    Remove(std::exchange(m_id, 0));
  }
}

Subscription Subscribe(Listener listener, std::string* error) {
  if (!listener) {
    if (error) {
      *error = "process events: no listener";
    }
    return Subscription();
  }
  Feed& feed = TheFeed();
  if (t_onFeedThread.Get()) {
    if (error) {
      *error = "process events: a listener cannot subscribe";
    }
    return Subscription();
  }
  std::lock_guard lifecycle(feed.lifecycle);
  if (!StartFeed(feed, error)) {
    return Subscription();
  }
  std::lock_guard lock(feed.listenersMutex);
  const uint64_t id = feed.nextId++;
  feed.listeners.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  auto next = std::make_shared<Listeners>(*feed.snapshot);
  next->push_back(feed.listeners.at(id));
  feed.snapshot = std::move(next);
  return Subscription(id);
}

Counters GetCounters() {
  Feed& feed = TheFeed();
  Counters counters;
  counters.events = feed.events.load(std::memory_order_relaxed);
  counters.lossNotices = feed.lossNotices.load(std::memory_order_relaxed);
  counters.unknown = feed.unknown.load(std::memory_order_relaxed);
  counters.notRemembered = feed.notRemembered.load(std::memory_order_relaxed);
  counters.remembered = feed.rememberedCount.load(std::memory_order_relaxed);
  return counters;
}

}  // namespace platform::procevents
