// Event sources. The event thread merges what it sees into the source's
// pending data; one invoke at a time (m_invokeQueued) carries it to the event
// handler on the source's queue, so the handler never runs concurrently with
// itself, and the cancel handler rides the same path after the last event
// handler.
//
// References: the creator's; one "registration" reference from creation until
// the cancellation has completed (so that the event thread's raw pointers stay
// valid, and a cancel handler can release the source); one per queued invoke.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal.h"

struct dispatch_source_type_s {};

const dispatch_source_type_s dispatch_source_type_timer{};
const dispatch_source_type_s dispatch_source_type_read{};
const dispatch_source_type_s dispatch_source_type_write{};
const dispatch_source_type_s dispatch_source_type_vnode{};
const dispatch_source_type_s dispatch_source_type_signal{};

namespace dispatch_impl {
namespace {

constexpr uintptr_t kVnodeMask =
    DISPATCH_VNODE_DELETE | DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND | DISPATCH_VNODE_ATTRIB |
    DISPATCH_VNODE_LINK | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE;

int Duplicate(uintptr_t handle) {
  if (handle > static_cast<uintptr_t>(INT32_MAX)) {
    errno = EBADF;
    return -1;
  }
  return fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
}

uintptr_t ReadEstimate(int fd, bool alwaysReady) {
  if (alwaysReady) {
    struct stat st;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && offset >= 0 && st.st_size > offset) {
      return static_cast<uintptr_t>(st.st_size - offset);
    }
    return 0;
  }
  int available = 0;
  if (ioctl(fd, FIONREAD, &available) == 0 && available >= 0) {
    return static_cast<uintptr_t>(available);
  }
  return 1;  // ready, size unknown (a listening socket, say)
}

uintptr_t WriteEstimate(int fd) {
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  int queued = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) == 0 &&
      ioctl(fd, TIOCOUTQ, &queued) == 0 && sendBuffer > queued) {
    return static_cast<uintptr_t>(sendBuffer - queued);
  }
  return 1;
}

}  // namespace

Source::Source(SourceKind kind, uintptr_t handle, uintptr_t mask, Queue* queue)
    : m_kind(kind), m_handle(handle), m_mask(mask), m_queue(queue) {
  Retain(m_queue);
  m_timer.source = this;
}

Source::~Source() {
  if (m_fd >= 0) {
    close(m_fd);
  }
  Release(m_queue);
}

Source* Source::Create(SourceKind kind, uintptr_t handle, uintptr_t mask, Queue* queue) {
  int fd = -1;
  switch (kind) {
    case SourceKind::kTimer:
      break;
    case SourceKind::kVnode:
      if (mask & ~kVnodeMask) {
        return nullptr;
      }
      [[fallthrough]];
    case SourceKind::kRead:
    case SourceKind::kWrite:
      fd = Duplicate(handle);
      if (fd < 0) {
        return nullptr;
      }
      break;
    case SourceKind::kSignal:
      if (handle == 0 || handle >= NSIG || handle == SIGKILL || handle == SIGSTOP) {
        return nullptr;
      }
      break;
  }
  auto* source = new Source(kind, handle, mask, queue);
  source->m_fd = fd;
  if (!source->Register()) {
    int saved = errno;
    Release(source);
    errno = saved;
    return nullptr;
  }
  Retain(source);  // the registration reference
  return source;
}

bool Source::Register() {
  switch (m_kind) {
    case SourceKind::kTimer:
    case SourceKind::kRead:
    case SourceKind::kWrite:
      // Timers arm with their schedule, descriptors at the first resume.
      return true;
    case SourceKind::kVnode: {
      struct stat st;
      if (fstat(m_fd, &st) != 0) {
        return false;
      }
      m_lastSize = static_cast<uint64_t>(st.st_size);
      m_lastLinks = st.st_nlink;
      m_watch = EventLoop::Get().AddVnode(this, m_fd, S_ISDIR(st.st_mode));
      return m_watch >= 0;
    }
    case SourceKind::kSignal: {
      m_signalRegistered = EventLoop::Get().AddSignal(this, static_cast<int>(m_handle));
      return m_signalRegistered;
    }
  }
  return false;
}

void Source::UnregisterLocked() {
  EventLoop& loop = EventLoop::Get();
  switch (m_kind) {
    case SourceKind::kTimer:
      loop.ClearTimer(&m_timer);
      break;
    case SourceKind::kRead:
    case SourceKind::kWrite:
      if (m_fdId) {
        loop.RemoveFd(m_fd, m_fdId);
        m_fdId = 0;
      }
      break;
    case SourceKind::kVnode:
      if (m_watch >= 0) {
        loop.RemoveVnode(this);
        m_watch = -1;
      }
      break;
    case SourceKind::kSignal:
      if (m_signalRegistered) {
        loop.RemoveSignal(this, static_cast<int>(m_handle));
        m_signalRegistered = false;
      }
      break;
  }
  // The caller may close its descriptor once the cancel handler has run; ours
  // goes now, so that a socket's peer sees the close when the caller's does.
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  m_pending = false;
  m_pendingData = 0;
}

void Source::SetHandler(std::shared_ptr<const Handler>& slot, dispatch_block_t block,
                        dispatch_function_t function) {
  std::shared_ptr<const Handler> handler;
  if (block || function) {
    handler = std::make_shared<const Handler>(Handler{std::move(block), function});
  }
  std::lock_guard lock(m_mutex);
  if (m_cancelDone) {
    return;  // handlers are dropped once the cancellation has completed
  }
  slot.swap(handler);
  // The old handler, if any, is destroyed after the lock is released.
}

void Source::SetEventHandler(dispatch_block_t block, dispatch_function_t function) {
  SetHandler(m_eventHandler, std::move(block), function);
}

void Source::SetCancelHandler(dispatch_block_t block, dispatch_function_t function) {
  SetHandler(m_cancelHandler, std::move(block), function);
}

void Source::Suspend() {
  std::lock_guard lock(m_mutex);
  if (m_suspendCount++ == 0 && !m_cancelled && m_kind == SourceKind::kTimer) {
    // No wakeups for a suspended timer; fires it missed are counted on resume.
    EventLoop::Get().DisarmTimer(&m_timer);
  }
}

void Source::Resume() {
  std::lock_guard lock(m_mutex);
  if (m_suspendCount == 0) {
    Crash("dispatch_resume of a source that is not suspended");
  }
  if (--m_suspendCount > 0) {
    return;
  }
  if (!m_activated) {
    m_activated = true;
    if (!m_cancelled && (m_kind == SourceKind::kRead || m_kind == SourceKind::kWrite)) {
      m_fdId = EventLoop::Get().AddFd(this, m_fd, m_kind == SourceKind::kRead ? EPOLLIN : EPOLLOUT);
      if (m_fdId == 0) {
        // epoll refuses regular files: they are always ready.
        m_alwaysReady = errno == EPERM;
      } else {
        m_fdArmed = true;
      }
    }
  }
  if (!m_cancelled) {
    if (m_kind == SourceKind::kTimer) {
      EventLoop::Get().ArmTimer(&m_timer);
    } else {
      ArmFdLocked();
    }
  }
  if ((m_pending || m_cancelled) && !m_invokeQueued) {
    ScheduleInvokeLocked();
  }
}

void Source::ArmFdLocked() {
  if ((m_kind != SourceKind::kRead && m_kind != SourceKind::kWrite) || !m_activated ||
      m_cancelled || m_suspendCount > 0 || m_fdArmed || m_invokeQueued) {
    return;
  }
  if (m_alwaysReady) {
    MergeLocked(m_kind == SourceKind::kRead ? ReadEstimate(m_fd, true) : 1);
    return;
  }
  if (m_fdId) {
    EventLoop::Get().RearmFd(m_fd, m_kind == SourceKind::kRead ? EPOLLIN : EPOLLOUT, m_fdId);
    m_fdArmed = true;
  }
}

void Source::Cancel() {
  std::lock_guard lock(m_mutex);
  if (m_cancelled) {
    return;
  }
  m_cancelled = true;
  UnregisterLocked();
  if (m_suspendCount == 0 && !m_invokeQueued) {
    ScheduleInvokeLocked();
  }
}

bool Source::IsCancelled() {
  std::lock_guard lock(m_mutex);
  return m_cancelled;
}

uintptr_t Source::Data() {
  std::lock_guard lock(m_mutex);
  return m_data;
}

void Source::SetTimer(dispatch_time_t start, uint64_t interval) {
  if (m_kind != SourceKind::kTimer) {
    return;
  }
  std::lock_guard lock(m_mutex);
  if (m_cancelled) {
    return;
  }
  ++m_timerGeneration;
  m_pending = false;
  m_pendingData = 0;
  Deadline deadline = DecodeTime(start);
  EventLoop& loop = EventLoop::Get();
  if (deadline.kind == Deadline::kForever) {
    loop.ClearTimer(&m_timer);
    return;
  }
  if (deadline.kind == Deadline::kNow) {
    deadline.clock = TimerClock::kUptime;
    deadline.ns = ClockNow(TimerClock::kUptime);
  }
  int64_t period = interval == 0 || interval >= static_cast<uint64_t>(INT64_MAX)
                       ? 0
                       : static_cast<int64_t>(interval);
  loop.SetTimer(&m_timer, deadline.clock, deadline.ns, period, m_timerGeneration,
                m_activated && m_suspendCount == 0);
}

// ---- From the event thread --------------------------------------------------

void Source::MergeLocked(uintptr_t data) {
  switch (m_kind) {
    case SourceKind::kTimer:
    case SourceKind::kSignal:
      m_pendingData += data;
      break;
    case SourceKind::kVnode:
      m_pendingData |= data;
      break;
    case SourceKind::kRead:
    case SourceKind::kWrite:
      m_pendingData = data;
      break;
  }
  m_pending = true;
  if (m_suspendCount == 0 && !m_invokeQueued && !m_cancelled) {
    ScheduleInvokeLocked();
  }
}

void Source::TimerFired(uint64_t generation, uint64_t count) {
  std::lock_guard lock(m_mutex);
  if (m_cancelled || generation != m_timerGeneration) {
    return;  // a schedule that was replaced meanwhile
  }
  MergeLocked(count);
}

void Source::FdReady(uint64_t id, uint32_t events) {
  std::lock_guard lock(m_mutex);
  if (m_cancelled || id != m_fdId) {
    return;
  }
  m_fdArmed = false;
  uintptr_t data;
  if (m_kind == SourceKind::kRead) {
    data = ReadEstimate(m_fd, false);
  } else {
    data = (events & (EPOLLERR | EPOLLHUP)) ? 0 : WriteEstimate(m_fd);
  }
  MergeLocked(data);
}

void Source::VnodeChanged(uint32_t mask, bool parent) {
  std::lock_guard lock(m_mutex);
  if (m_cancelled || m_fd < 0) {
    return;
  }
  // The file is looked at now, which may be after later changes than the
  // event being handled: link counts are compared with what was seen last,
  // whichever event shows the change, so that none is lost.
  struct stat st;
  bool haveStat = fstat(m_fd, &st) == 0;
  uintptr_t flags = 0;
  bool linksChanged = haveStat && st.st_nlink != m_lastLinks;
  if (linksChanged) {
    // Unlinking, and renaming another file over this one, only drop the link
    // count while we hold the file open. A folder removed while open shows it
    // on the events of its parent.
    flags |= DISPATCH_VNODE_LINK;
    if (st.st_nlink == 0) {
      flags |= DISPATCH_VNODE_DELETE;
    }
    m_lastLinks = st.st_nlink;
  }
  if (!parent) {
    if (mask & IN_DELETE_SELF) {
      flags |= DISPATCH_VNODE_DELETE;
    }
    if (mask & IN_MOVE_SELF) {
      flags |= DISPATCH_VNODE_RENAME;
    }
    if (mask & IN_UNMOUNT) {
      flags |= DISPATCH_VNODE_REVOKE;
    }
    if (mask & IN_MODIFY) {
      flags |= DISPATCH_VNODE_WRITE;
    }
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
      flags |= DISPATCH_VNODE_WRITE;  // a folder's entries changed
    }
    if ((mask & IN_ATTRIB) && !linksChanged) {
      flags |= DISPATCH_VNODE_ATTRIB;
    }
    if (haveStat && static_cast<uint64_t>(st.st_size) > m_lastSize) {
      flags |= DISPATCH_VNODE_EXTEND;
    }
  }
  if (haveStat) {
    m_lastSize = static_cast<uint64_t>(st.st_size);
  }
  flags &= m_mask;
  if (flags) {
    MergeLocked(flags);
  }
}

void Source::SignalsArrived(uint64_t count) {
  std::lock_guard lock(m_mutex);
  if (m_cancelled) {
    return;
  }
  MergeLocked(count);
}

// ---- Delivery ---------------------------------------------------------------

Job Source::InvokeJob() {
  return Job::Function(this, [](void* self) { static_cast<Source*>(self)->Invoke(); });
}

void Source::ScheduleInvokeLocked() {
  m_invokeQueued = true;
  Retain(this);  // the invoke's reference
  Enqueue(m_queue, InvokeJob());
}

void Source::CallHandler(const std::shared_ptr<const Handler>& handler) {
  if (handler->function) {
    handler->function(dispatch_get_context(this));
  } else {
    handler->block();
  }
}

void Source::Invoke() {
  std::unique_lock lock(m_mutex);
  if (m_cancelled) {
    if (m_suspendCount > 0) {
      // The cancel handler waits for the source to be resumed.
      m_invokeQueued = false;
      lock.unlock();
      Release(this);
      return;
    }
    bool first = !m_cancelDone;
    m_cancelDone = true;
    std::shared_ptr<const Handler> cancelHandler = std::move(m_cancelHandler);
    std::shared_ptr<const Handler> eventHandler = std::move(m_eventHandler);
    m_invokeQueued = false;
    lock.unlock();
    if (first && cancelHandler) {
      CallHandler(cancelHandler);
    }
    cancelHandler.reset();
    eventHandler.reset();
    if (first) {
      Release(this);  // the registration reference
    }
    Release(this);
    return;
  }
  if (m_suspendCount > 0 || !m_pending) {
    m_invokeQueued = false;
    ArmFdLocked();
    lock.unlock();
    Release(this);
    return;
  }
  m_data = m_pendingData;
  m_pending = false;
  m_pendingData = 0;
  std::shared_ptr<const Handler> handler = m_eventHandler;
  lock.unlock();
  if (handler) {
    CallHandler(handler);
  }
  handler.reset();
  lock.lock();
  if (m_suspendCount == 0 && (m_cancelled || m_pending)) {
    // More to deliver (or the cancellation): go round through the queue again,
    // keeping this invoke's reference.
    lock.unlock();
    Enqueue(m_queue, InvokeJob());
    return;
  }
  m_invokeQueued = false;
  ArmFdLocked();
  lock.unlock();
  Release(this);
}

}  // namespace dispatch_impl

using namespace dispatch_impl;

namespace {

Source* CheckSource(dispatch_source_t source, const char* operation) {
  if (!source) {
    fprintf(stderr, "dispatch: %s on a null source\n", operation);
    Crash("bad source");
  }
  return AsSource(source);
}

}  // namespace

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue) {
  SourceKind kind;
  if (type == DISPATCH_SOURCE_TYPE_TIMER) {
    kind = SourceKind::kTimer;
  } else if (type == DISPATCH_SOURCE_TYPE_READ) {
    kind = SourceKind::kRead;
  } else if (type == DISPATCH_SOURCE_TYPE_WRITE) {
    kind = SourceKind::kWrite;
  } else if (type == DISPATCH_SOURCE_TYPE_VNODE) {
    kind = SourceKind::kVnode;
  } else if (type == DISPATCH_SOURCE_TYPE_SIGNAL) {
    kind = SourceKind::kSignal;
  } else {
    return nullptr;
  }
  return Source::Create(kind, handle, mask, TargetQueue(queue));
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  CheckSource(source, "dispatch_source_set_event_handler")
      ->SetEventHandler(std::move(handler), nullptr);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  CheckSource(source, "dispatch_source_set_event_handler_f")->SetEventHandler(nullptr, handler);
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
  CheckSource(source, "dispatch_source_set_cancel_handler")
      ->SetCancelHandler(std::move(handler), nullptr);
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  CheckSource(source, "dispatch_source_set_cancel_handler_f")->SetCancelHandler(nullptr, handler);
}

void dispatch_source_cancel(dispatch_source_t source) {
  CheckSource(source, "dispatch_source_cancel")->Cancel();
}

intptr_t dispatch_source_testcancel(dispatch_source_t source) {
  return CheckSource(source, "dispatch_source_testcancel")->IsCancelled() ? 1 : 0;
}

uintptr_t dispatch_source_get_data(dispatch_source_t source) {
  return CheckSource(source, "dispatch_source_get_data")->Data();
}

uintptr_t dispatch_source_get_handle(dispatch_source_t source) {
  return CheckSource(source, "dispatch_source_get_handle")->Handle();
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t /*leeway*/) {
  CheckSource(source, "dispatch_source_set_timer")->SetTimer(start, interval);
}
