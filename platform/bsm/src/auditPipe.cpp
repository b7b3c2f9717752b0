#include "bsm/auditPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <security/audit/audit_ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsm/Control.h"
#include "bsm/Feed.h"
#include "feeds/LossRun.h"
#include "feeds/MachineFeeds.h"
#include "machineFeeds.h"
#include "record.h"

namespace platform::bsm {

namespace {

constexpr unsigned int kQueueLimitMin = 1;
constexpr unsigned int kQueueLimitMax = 1024;
constexpr unsigned int kQueueLimitDefault = 128;
// Bytes that may wait for one queue beside its socket's own buffer: the FIFO's writer is held
// back beyond them, the in-process feeds' records are dropped.
constexpr size_t kMaxWaitingBytes = size_t{4} << 20;

struct Fifo;

// One opener's queue: the end of a socket pair that records are written into; the opener reads
// the other end. Records wait here until the writer thread has sent them.
struct Queue {
  explicit Queue(int descriptor) : fd(descriptor) {}
  ~Queue() { ::close(fd); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const int fd;
  const Fifo* source = nullptr;  // the FIFO that feeds it; none when the machine feeds alone do
  uint64_t order = 0;
  dev_t peerDevice = 0;
  ino_t peerInode = 0;
  control::QueueState state;        // under Registry::mutex
  std::deque<std::shared_ptr<const std::string>> waiting;  // under Registry::mutex
  size_t waitingBytes = 0;          // under Registry::mutex
  size_t sentOfFront = 0;           // the writer thread's
  feeds::LossRun drops;             // in-process records dropped, under Registry::mutex
  bool gone = false;                // under Registry::mutex
};

// One FIFO that feeds queues, read by a thread of its own for the rest of the process.
struct Fifo {
  dev_t device = 0;
  ino_t inode = 0;
  int readFd = -1;
  int holdFd = -1;  // keeps a writer on the FIFO, so that the reader never sees its end
};

struct Registry {
  std::mutex mutex;
  std::condition_variable sent;  // a queue's waiting records went out, or a queue went
  std::vector<Fifo*> feeds;      // never freed: their threads run until the process ends
  std::vector<std::shared_ptr<Queue>> queues;  // open ones, in the order they were opened
  uint64_t nextOrder = 1;
  unsigned long failingRequest = 0;
  int wake = -1;  // the writer thread's
  std::vector<std::unique_ptr<detail::Feed>> machineFeeds;  // running while a queue is open
  bool feedsRunning = false;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// True when the opener has closed its end.
bool PeerGone(const Queue& queue) {
  pollfd p{queue.fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void Wake(Registry& registry) {
  const uint64_t one = 1;
  (void)!::write(registry.wake, &one, sizeof(one));
}

// Takes `queue` out; under Registry::mutex. The machine feeds stop with the last queue: they are
// handed back to be destroyed without the lock, since stopping waits for a record in progress.
void Remove(Registry& registry, const std::shared_ptr<Queue>& queue,
            std::vector<std::unique_ptr<detail::Feed>>& stopped) {
  queue->gone = true;
  queue->waiting.clear();
  queue->waitingBytes = 0;
  std::erase(registry.queues, queue);
  registry.sent.notify_all();
  if (registry.queues.empty()) {
    for (auto& feed : registry.machineFeeds) {
      stopped.push_back(std::move(feed));
    }
    registry.machineFeeds.clear();
    registry.feedsRunning = false;
  }
}

// Sends what waits for the queue as far as its socket takes it; false when the opener has gone.
// The writer thread only; `front` is the record at the head, taken under the lock.
bool SendSome(Queue& queue, const std::string& front) {
  while (queue.sentOfFront < front.size()) {
    const ssize_t n = ::send(queue.fd, front.data() + queue.sentOfFront,
                             front.size() - queue.sentOfFront, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    queue.sentOfFront += static_cast<size_t>(n);
  }
  return true;
}

// The one thread that writes into queues, so that every record reaches a queue whole and in
// the order it came, whoever gave it.
void WriteQueues(Registry* registry) {
  std::vector<pollfd> waits;
  std::vector<std::shared_ptr<Queue>> busy;
  for (;;) {
    waits.assign(1, pollfd{registry->wake, POLLIN, 0});
    busy.clear();
    {
      std::lock_guard lock(registry->mutex);
      for (const auto& queue : registry->queues) {
        if (!queue->waiting.empty()) {
          busy.push_back(queue);
          waits.push_back(pollfd{queue->fd, POLLOUT, 0});
        }
      }
    }
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      continue;  // EINTR
    }
    if (waits[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(registry->wake, &count, sizeof(count));
    }
    for (size_t i = 0; i < busy.size(); ++i) {
      if (waits[i + 1].revents == 0) {
        continue;
      }
      Queue& queue = *busy[i];
      std::vector<std::unique_ptr<detail::Feed>> stopped;
      for (;;) {
        std::shared_ptr<const std::string> front;
        {
          std::lock_guard lock(registry->mutex);
          if (queue.gone || queue.waiting.empty()) {
            break;
          }
          front = queue.waiting.front();
        }
        const bool open = SendSome(queue, *front);
        std::lock_guard lock(registry->mutex);
        if (queue.gone) {
          break;  // taken out meanwhile, with what waited for it
        }
        if (!open) {
          Remove(*registry, busy[i], stopped);
          break;
        }
        if (queue.sentOfFront < front->size()) {
          break;  // the socket is full: poll again
        }
        queue.waitingBytes -= front->size();
        queue.waiting.pop_front();
        queue.sentOfFront = 0;
        registry->sent.notify_all();
        if (queue.drops.Running() && queue.waiting.size() <= queue.state.qlimit / 2) {
          queue.drops.End();
          fprintf(stderr,
                  "audit pipe: a reader fell behind: %llu records of the machine dropped in all, "
                  "at most %u wait for one reader\n",
                  static_cast<unsigned long long>(queue.drops.Total()), queue.state.qlimit);
          fflush(stderr);
        }
      }
      stopped.clear();  // without the lock
    }
  }
}

// Under Registry::mutex: the writer thread, once.
void StartWriter(Registry& registry) {
  if (registry.wake >= 0) {
    return;
  }
  registry.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread(WriteQueues, &registry).detach();
}

// A record from the FIFO: it waits for room in every queue of that FIFO (a reader that stops
// holds the FIFO back), never dropped.
void Deliver(Fifo& feed, const unsigned char* record, size_t length) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  std::vector<std::shared_ptr<Queue>> queues;
  for (const auto& queue : registry.queues) {
    if (queue->source == &feed) {
      queues.push_back(queue);
    }
  }
  std::shared_ptr<const std::string> shared;
  for (const auto& queue : queues) {
    registry.sent.wait(lock, [&] {
      return queue->gone || queue->waiting.empty() ||
             (queue->waiting.size() < queue->state.qlimit &&
              queue->waitingBytes + length <= kMaxWaitingBytes);
    });
    if (queue->gone) {
      continue;
    }
    if (!shared) {
      shared = std::make_shared<const std::string>(reinterpret_cast<const char*>(record), length);
    }
    queue->waiting.push_back(shared);
    queue->waitingBytes += length;
    Wake(registry);
  }
}

void ReadFeed(Fifo* feed) {
  std::vector<unsigned char> pending;
  unsigned char chunk[65536];
  for (;;) {
    pollfd p{feed->readFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      continue;  // EINTR
    }
    const ssize_t n = ::read(feed->readFd, chunk, sizeof(chunk));
    if (n <= 0) {
      continue;  // EAGAIN or EINTR; the held writer keeps the end of the FIFO away
    }
    pending.insert(pending.end(), chunk, chunk + n);
    size_t at = 0;
    while (at < pending.size()) {
      const long size = detail::RecordSize(pending.data() + at, pending.size() - at);
      if (size < 0) {
        ++at;  // not the start of a record: look for the next header
        continue;
      }
      if (size == 0 || pending.size() - at < static_cast<size_t>(size)) {
        break;
      }
      Deliver(*feed, pending.data() + at, static_cast<size_t>(size));
      at += static_cast<size_t>(size);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// The feed of the FIFO open as `fd` (taken over, or closed when the FIFO has a feed already).
// Under Registry::mutex.
Fifo* FifoOf(int fd, const struct stat& info) {
  Registry& registry = TheRegistry();
  for (Fifo* feed : registry.feeds) {
    if (feed->device == info.st_dev && feed->inode == info.st_ino) {
      ::close(fd);
      return feed;
    }
  }
  // The writer is opened through the reader's descriptor, not the path, so it is the same FIFO.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int hold = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  auto* feed = new Fifo();
  feed->device = info.st_dev;
  feed->inode = info.st_ino;
  feed->readFd = fd;
  feed->holdFd = hold;
  registry.feeds.push_back(feed);
  std::thread(ReadFeed, feed).detach();
  return feed;
}

std::shared_ptr<Queue> QueueOf(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) {
    return nullptr;
  }
  for (const auto& queue : TheRegistry().queues) {
    if (queue->peerDevice == info.st_dev && queue->peerInode == info.st_ino) {
      return queue;
    }
  }
  return nullptr;
}

int Fail(int error) {
  errno = error;
  return -1;
}

// The machine feeds that are on, once a queue is open and unless they run already. Never under
// Registry::mutex: starting and stopping a feed waits for its thread's delivery, which takes
// that mutex. Starts and stops of the feeds are one at a time.
void StartMachineFeeds(Registry& registry) {
  static std::mutex* starting = new std::mutex;
  std::lock_guard serial(*starting);
  {
    std::lock_guard lock(registry.mutex);
    if (registry.queues.empty() || registry.feedsRunning) {
      return;
    }
  }
  std::vector<std::unique_ptr<detail::Feed>> started;
  for (const detail::MachineFeed& feed : detail::MachineFeeds()) {
    if (!feeds::On(feed.name)) {
      continue;
    }
    if (std::unique_ptr<detail::Feed> running = feed.start()) {
      started.push_back(std::move(running));
    }
  }
  std::unique_lock lock(registry.mutex);
  if (registry.queues.empty()) {
    lock.unlock();  // the queues went meanwhile: the feeds stop, without the lock
    started.clear();
    return;
  }
  registry.feedsRunning = true;
  registry.machineFeeds = std::move(started);
}

bool AnyMachineFeedOn() {
  for (const detail::MachineFeed& feed : detail::MachineFeeds()) {
    if (feeds::On(feed.name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace feed {

void Publish(std::string_view record) {
  Registry& registry = TheRegistry();
  auto shared = std::make_shared<const std::string>(record);
  std::lock_guard lock(registry.mutex);
  bool queued = false;
  for (const auto& queue : registry.queues) {
    if (queue->waiting.size() >= queue->state.qlimit ||
        queue->waitingBytes + record.size() > kMaxWaitingBytes) {
      if (queue->drops.Note()) {
        fprintf(stderr,
                "audit pipe: a reader fell behind: records of the machine are dropped until it "
                "catches up, at most %u wait for one reader\n",
                queue->state.qlimit);
        fflush(stderr);
      }
      continue;
    }
    queue->waiting.push_back(shared);
    queue->waitingBytes += record.size();
    queued = true;
  }
  if (queued) {
    Wake(registry);
  }
}

uint64_t Dropped() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  uint64_t dropped = 0;
  for (const auto& queue : registry.queues) {
    dropped += queue->drops.Total();
  }
  return dropped;
}

}  // namespace feed

int OpenAuditPipe(const char* path) {
  if (path == nullptr) {
    return Fail(EINVAL);
  }
  // The machine has no pipe of its own: with a machine feed on, a queue is had without a FIFO.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && !(errno == ENOENT && AnyMachineFeedOn())) {
    return -1;
  }
  struct stat info {};
  if (fd >= 0) {
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return Fail(error);
    }
    if (!S_ISFIFO(info.st_mode)) {
      ::close(fd);
      return Fail(ENODEV);
    }
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) ||
        (info.st_mode & (S_IWGRP | S_IWOTH))) {
      ::close(fd);
      return Fail(EACCES);
    }
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return Fail(error);
  }
  struct stat peer {};
  ::fstat(ends[1], &peer);
  ::shutdown(ends[1], SHUT_WR);  // the opener only reads

  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    Fifo* feed = nullptr;
    if (fd >= 0) {
      feed = FifoOf(fd, info);
      if (feed == nullptr) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return Fail(error);
      }
    }
    StartWriter(registry);
    auto queue = std::make_shared<Queue>(ends[0]);
    queue->source = feed;
    queue->order = registry.nextOrder++;
    queue->peerDevice = peer.st_dev;
    queue->peerInode = peer.st_ino;
    queue->state.mode = AUDITPIPE_PRESELECT_MODE_TRAIL;
    queue->state.qlimit = kQueueLimitDefault;
    registry.queues.push_back(std::move(queue));
  }
  StartMachineFeeds(registry);
  return ends[1];
}

int AuditPipeRequest(int descriptor, unsigned long request, void* argument) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const std::shared_ptr<Queue> queue = QueueOf(descriptor);
  if (queue == nullptr) {
    return Fail(ENOTTY);
  }
  if (argument == nullptr) {
    return Fail(EINVAL);
  }
  if (request == registry.failingRequest) {
    return Fail(EIO);
  }
  control::QueueState& state = queue->state;
  auto* number = static_cast<unsigned int*>(argument);
  auto* mask = static_cast<au_mask_t*>(argument);
  switch (request) {
    case AUDITPIPE_GET_QLEN:
      *number = 0;
      return 0;
    case AUDITPIPE_GET_QLIMIT:
      *number = state.qlimit;
      return 0;
    case AUDITPIPE_SET_QLIMIT:
      if (*number < kQueueLimitMin || *number > kQueueLimitMax) {
        return Fail(EINVAL);
      }
      state.qlimit = *number;
      return 0;
    case AUDITPIPE_GET_QLIMIT_MIN:
      *number = kQueueLimitMin;
      return 0;
    case AUDITPIPE_GET_QLIMIT_MAX:
      *number = kQueueLimitMax;
      return 0;
    case AUDITPIPE_GET_PRESELECT_FLAGS:
      *mask = state.flags;
      return 0;
    case AUDITPIPE_SET_PRESELECT_FLAGS:
      state.flags = *mask;
      return 0;
    case AUDITPIPE_GET_PRESELECT_NAFLAGS:
      *mask = state.naflags;
      return 0;
    case AUDITPIPE_SET_PRESELECT_NAFLAGS:
      state.naflags = *mask;
      return 0;
    case AUDITPIPE_GET_PRESELECT_MODE:
      *static_cast<int*>(argument) = state.mode;
      return 0;
    case AUDITPIPE_SET_PRESELECT_MODE: {
      const int mode = *static_cast<int*>(argument);
      if (mode != AUDITPIPE_PRESELECT_MODE_TRAIL && mode != AUDITPIPE_PRESELECT_MODE_LOCAL) {
        return Fail(EINVAL);
      }
      state.mode = mode;
      return 0;
    }
    default:
      return Fail(EINVAL);
  }
}

namespace control {

std::vector<QueueState> OpenQueues() {
  Registry& registry = TheRegistry();
  std::vector<std::unique_ptr<detail::Feed>> stopped;
  std::vector<QueueState> states;
  {
    std::lock_guard lock(registry.mutex);
    const std::vector<std::shared_ptr<Queue>> queues = registry.queues;
    for (const auto& queue : queues) {
      if (PeerGone(*queue)) {
        Remove(registry, queue, stopped);
      } else {
        states.push_back(queue->state);
      }
    }
  }
  return states;
}

void EndQueues() {
  Registry& registry = TheRegistry();
  std::vector<std::unique_ptr<detail::Feed>> stopped;  // destroyed without the lock
  std::lock_guard lock(registry.mutex);
  const std::vector<std::shared_ptr<Queue>> queues = registry.queues;
  for (const auto& queue : queues) {
    ::shutdown(queue->fd, SHUT_RDWR);
    Remove(registry, queue, stopped);
  }
}

void SetFailingRequest(unsigned long request) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.failingRequest = request;
}

void Reset() { SetFailingRequest(0); }

bool MakeFeed(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  if (::mkfifo(path.c_str(), 0600) == 0) {
    return true;
  }
  struct stat info {};
  return errno == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool Feed(const std::string& path, std::string_view records) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const char* at = records.data();
  size_t left = records.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace control

}  // namespace platform::bsm
