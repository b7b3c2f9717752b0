#include "bsm/auditPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <security/audit/audit_ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsm/Control.h"
#include "record.h"

namespace platform::bsm {

namespace {

constexpr unsigned int kQueueLimitMin = 1;
constexpr unsigned int kQueueLimitMax = 1024;
constexpr unsigned int kQueueLimitDefault = 128;

// One opener's queue: the end of a socket pair that the feed writes records into; the opener
// reads the other end.
struct Queue {
  explicit Queue(int descriptor) : fd(descriptor) {}
  ~Queue() { ::close(fd); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const int fd;
  uint64_t order = 0;
  dev_t peerDevice = 0;
  ino_t peerInode = 0;
  control::QueueState state;
};

// One FIFO that feeds queues, read by a thread of its own for the rest of the process.
struct Fifo {
  dev_t device = 0;
  ino_t inode = 0;
  int readFd = -1;
  int holdFd = -1;  // keeps a writer on the FIFO, so that the reader never sees its end
  std::vector<std::shared_ptr<Queue>> queues;  // under Registry::mutex
};

struct Registry {
  std::mutex mutex;
  std::vector<Fifo*> feeds;  // never freed: their threads run until the process ends
  uint64_t nextOrder = 1;
  unsigned long failingRequest = 0;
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

void Drop(Fifo& feed, const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(TheRegistry().mutex);
  std::erase(feed.queues, queue);
}

bool SendAll(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void Deliver(Fifo& feed, const unsigned char* record, size_t length) {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    std::lock_guard lock(TheRegistry().mutex);
    queues = feed.queues;
  }
  for (const auto& queue : queues) {
    if (!SendAll(queue->fd, record, length)) {
      Drop(feed, queue);
    }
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
  Registry& registry = TheRegistry();
  for (Fifo* feed : registry.feeds) {
    for (const auto& queue : feed->queues) {
      if (queue->peerDevice == info.st_dev && queue->peerInode == info.st_ino) {
        return queue;
      }
    }
  }
  return nullptr;
}

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int OpenAuditPipe(const char* path) {
  if (path == nullptr) {
    return Fail(EINVAL);
  }
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(error);
  }
  if (!S_ISFIFO(info.st_mode)) {
    ::close(fd);
    return Fail(ENODEV);
  }
  if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return Fail(EACCES);
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(error);
  }
  struct stat peer {};
  ::fstat(ends[1], &peer);
  ::shutdown(ends[1], SHUT_WR);  // the opener only reads

  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  Fifo* feed = FifoOf(fd, info);
  if (feed == nullptr) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return Fail(error);
  }
  auto queue = std::make_shared<Queue>(ends[0]);
  queue->order = registry.nextOrder++;
  queue->peerDevice = peer.st_dev;
  queue->peerInode = peer.st_ino;
  queue->state.mode = AUDITPIPE_PRESELECT_MODE_TRAIL;
  queue->state.qlimit = kQueueLimitDefault;
  feed->queues.push_back(std::move(queue));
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
  std::lock_guard lock(registry.mutex);
  std::vector<std::shared_ptr<Queue>> open;
  for (Fifo* feed : registry.feeds) {
    std::erase_if(feed->queues, [](const auto& queue) { return PeerGone(*queue); });
    open.insert(open.end(), feed->queues.begin(), feed->queues.end());
  }
  std::sort(open.begin(), open.end(),
            [](const auto& a, const auto& b) { return a->order < b->order; });
  std::vector<QueueState> states;
  for (const auto& queue : open) {
    states.push_back(queue->state);
  }
  return states;
}

void EndQueues() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (Fifo* feed : registry.feeds) {
    for (const auto& queue : feed->queues) {
      ::shutdown(queue->fd, SHUT_RDWR);
    }
    feed->queues.clear();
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
