#include "task/fileWatchTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

#include "base/threadLocal.h"

namespace quelt::task {

namespace {

// The watch whose callback runs on this thread.
constinit ThreadLocal<const GcdFileWatchTask*> t_currentWatch;

// Non-blocking, so that a FIFO at the path cannot hold the queue.
int OpenReadOnly(const std::filesystem::path& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// A file without links is on its way out: the kernel unlinks it, or renames
// another file over it, and the name still leads to it for a moment. Its
// watch would hear nothing more of the path, so it counts as absent.
bool Unlinked(const struct stat& st) {
  return st.st_nlink == 0;
}

// The file that `path` names, opened; -1 when there is none (or it is going). A symbolic link
// is not followed: the watch keeps to the path, and a link's folder is watched instead.
int OpenFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && Unlinked(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A source that was never handed to a task: cancelled and released without
// waiting for anything.
void Discard(dispatch_source_t source) {
  dispatch_source_cancel(source);
  dispatch_resume(source);
  dispatch_release(source);
}

GcdFileWatchTask::FileIdentity IdentityOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// True while `path` still names the file open as `fd`. Asked after the watch
// began to listen: the link count drops before the kernel tells the watchers
// and before the name stops leading to the file, so a file unlinked or
// replaced before that shows here.
bool NamesOpenedFile(const std::filesystem::path& path, int fd) {
  struct stat opened;
  struct stat named;
  return fstat(fd, &opened) == 0 && !Unlinked(opened) && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The entry `path` names itself (a link is not followed): device and inode; nothing when absent.
GcdFileWatchTask::FileIdentity EntryOf(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) {
    return {};
  }
  return {true, st.st_dev, st.st_ino, 0, 0};
}

std::filesystem::path Absolute(const std::filesystem::path& path) {
  if (path.empty()) {
    return path;
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

}  // namespace

// ---- Handle -----------------------------------------------------------------

FileWatchTask& FileWatchTask::operator=(FileWatchTask&& other) noexcept {
  if (this != &other) {
    if (m_context) {
      m_context->SyncClose();
    }
    m_context = std::move(other.m_context);
  }
  return *this;
}

FileWatchTask::~FileWatchTask() {
  if (m_context) {
    m_context->SyncClose();
  }
}

FileWatchTask CreateFileWatchTask(const std::shared_ptr<TaskExecutor>& executor,
                                  const std::filesystem::path& path, std::function<void()> callback,
                                  std::chrono::milliseconds retryDelay) {
  return CreateFileWatchTask(executor, executor, path, std::move(callback), retryDelay);
}

FileWatchTask CreateFileWatchTask(const std::shared_ptr<TimerTaskExecutor>& timerExecutor,
                                  const std::shared_ptr<WaitTaskExecutor>& waitExecutor,
                                  const std::filesystem::path& path, std::function<void()> callback,
                                  std::chrono::milliseconds retryDelay) {
  return FileWatchTask(
      GcdFileWatchTask::Create(timerExecutor, waitExecutor, path, std::move(callback), retryDelay));
}

// ---- Watch ------------------------------------------------------------------

// Counts a callback of the watch for SyncClose; refused once closing.
class GcdFileWatchTask::CallbackScope {
 public:
  explicit CallbackScope(GcdFileWatchTask* watch) : m_watch(watch) {
    std::lock_guard lock(watch->m_mutex);
    if (watch->m_closing) {
      return;
    }
    ++watch->m_running;
    m_entered = true;
    m_outer = t_currentWatch.Get();
    t_currentWatch.Set(watch);
  }

  ~CallbackScope() {
    if (!m_entered) {
      return;
    }
    t_currentWatch.Set(m_outer);
    std::lock_guard lock(m_watch->m_mutex);
    if (--m_watch->m_running == 0) {
      m_watch->m_idle.notify_all();
    }
  }

  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  explicit operator bool() const { return m_entered; }

 private:
  GcdFileWatchTask* m_watch;
  bool m_entered = false;
  const GcdFileWatchTask* m_outer = nullptr;
};

std::shared_ptr<GcdFileWatchTask> GcdFileWatchTask::Create(
    const std::shared_ptr<TimerTaskExecutor>& timerExecutor,
    const std::shared_ptr<WaitTaskExecutor>& waitExecutor, const std::filesystem::path& path,
    std::function<void()> callback, std::chrono::milliseconds retryDelay) {
  auto watch =
      std::make_shared<GcdFileWatchTask>(waitExecutor, path, std::move(callback), retryDelay);
  // The callbacks hold the watch weakly and keep it alive while they run, so
  // that a handle dropped from inside one of them frees it only afterwards.
  if (timerExecutor) {
    std::weak_ptr<GcdFileWatchTask> weak = watch;
    watch->m_retryTimer = TimerTask(timerExecutor->CreateTimerTaskContext([weak] {
      if (std::shared_ptr<GcdFileWatchTask> self = weak.lock()) {
        self->Retry();
      }
    }));
    watch->m_settleTimer = TimerTask(timerExecutor->CreateTimerTaskContext([weak] {
      if (std::shared_ptr<GcdFileWatchTask> self = weak.lock()) {
        self->Settle();
      }
    }));
    watch->m_haveSettleTimer = true;
  }
  watch->StartWatch(std::nullopt);
  return watch;
}

GcdFileWatchTask::GcdFileWatchTask(const std::shared_ptr<WaitTaskExecutor>& waitExecutor,
                                   const std::filesystem::path& path,
                                   std::function<void()> callback,
                                   std::chrono::milliseconds retryDelay)
    : m_waitExecutor(waitExecutor),
      m_path(Absolute(path)),
      m_directory(path.parent_path()),
      m_folder(m_path.parent_path()),
      m_callback(std::move(callback)),
      m_retryDelay(retryDelay.count()) {}

GcdFileWatchTask::~GcdFileWatchTask() {
  SyncClose();
  std::lock_guard lock(m_mutex);
  CloseFdLocked();
  if (m_entryFd >= 0) {
    close(m_entryFd);
  }
}

void GcdFileWatchTask::CloseFdLocked() {
  m_writers.reset();
  m_heldBack = false;
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

void GcdFileWatchTask::Notify() {
  std::lock_guard lock(m_callbackMutex);
  m_callback();
}

bool GcdFileWatchTask::HoldBackWrite() {
  std::lock_guard lock(m_mutex);
  if (m_closing || !m_haveSettleTimer || !m_writers || m_writers->Done()) {
    m_heldBack = false;
    return false;
  }
  m_lastWrite = std::chrono::steady_clock::now();
  if (!m_heldBack) {
    m_heldBack = true;
    m_settleTimer.Start(std::chrono::nanoseconds(kWriterPollDelay).count(), 0);
  }
  return true;
}

void GcdFileWatchTask::Settle() {
  CallbackScope scope(this);
  if (!scope) {
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    if (m_closing || !m_heldBack) {
      return;
    }
    bool done = !m_writers || m_writers->Done() ||
                std::chrono::steady_clock::now() - m_lastWrite >= kWriterWaitLimit;
    if (!done) {
      m_settleTimer.Start(std::chrono::nanoseconds(kWriterPollDelay).count(), 0);
      return;
    }
    m_heldBack = false;
  }
  Notify();
}

void GcdFileWatchTask::StartWatch(std::optional<FileIdentity> seen) {
  std::shared_ptr<WaitTaskExecutor> executor = m_waitExecutor.lock();
  if (!executor) {
    return;
  }
  WaitTask previous;  // closed after the lock is released
  std::unique_lock lock(m_mutex);
  if (m_closing) {
    return;
  }
  dispatch_queue_t queue = executor->GetWaitTaskDispatchQueue();
  auto makeSource = [&](int fd) {
    return dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, static_cast<uintptr_t>(fd),
                                  kEventMask, queue);
  };
  CloseFdLocked();
  // The folder's entry first: a change of it after this is heard of, and the path watched again.
  // A new watch of it delivers from when this ends, so that no event of it overlaps the first
  // watch's start (which runs outside the events' lock).
  struct StartEntry {
    std::unique_lock<std::mutex>& lock;
    WaitTask* task = nullptr;
    ~StartEntry() {
      if (task) {
        if (!lock.owns_lock()) {
          lock.lock();
        }
        task->Start();
      }
    }
  } startEntry{lock};
  if (WatchFolderEntryLocked(queue)) {
    startEntry.task = &m_entryTask;
  }
  m_folderEntry = EntryOf(m_folder);
  const uint64_t generation = ++m_generation;
  bool watchingFile = true;
  dispatch_source_t source = nullptr;
  int fd = OpenFile(m_path);
  if (fd < 0) {
    int folder = OpenReadOnly(m_directory);
    if (folder >= 0) {
      source = makeSource(folder);
      // The folder is watched from here on: look once more for a file created
      // since the first open, which the folder's watch would not report.
      fd = OpenFile(m_path);
      if (fd >= 0) {
        if (source) {
          Discard(source);
          source = nullptr;
        }
        close(folder);
      } else if (source) {
        fd = folder;
        watchingFile = false;
      } else {
        close(folder);
      }
    }
  }
  if (fd >= 0 && watchingFile) {
    source = makeSource(fd);
  }
  if (!source) {
    if (fd >= 0) {
      close(fd);
    }
    int64_t delay = m_retryDelay > std::numeric_limits<int64_t>::max() / 1000000
                        ? std::numeric_limits<int64_t>::max()
                        : m_retryDelay * 1000000;
    if (seen && seen->exists) {
      // Gone with its folder before this watch began: tell the owner first,
      // so that the retry's callback cannot overlap this one.
      lock.unlock();
      Notify();
      lock.lock();
      if (m_closing) {
        return;
      }
    }
    m_retryTimer.Start(delay, 0);
    return;
  }
  if (watchingFile && !NamesOpenedFile(m_path, fd)) {
    // Renamed over or removed between the open and the source's start of
    // listening: the source would never hear of it. Watch what the path
    // names now instead.
    Discard(source);
    close(fd);
    lock.unlock();
    StartWatch(seen);
    return;
  }
  m_fd = fd;
  m_watchingFile = watchingFile;
  if (watchingFile) {
    m_writers = detail::FileWriters::Follow(fd);
  }
  bool report = false;
  if (seen && watchingFile) {
    struct stat st;
    report = fstat(fd, &st) != 0 || IdentityOf(st) != *seen;
  } else if (seen) {
    // The owner last saw the file, which went before this watch began.
    report = seen->exists;
  }
  std::weak_ptr<GcdFileWatchTask> weak = weak_from_this();
  previous = std::move(m_eventTask);
  m_eventTask =
      WaitTask(executor->CreateWaitTaskContext(source, [weak, source, generation, watchingFile] {
        if (std::shared_ptr<GcdFileWatchTask> self = weak.lock()) {
          self->ReadEvents(generation, watchingFile, dispatch_source_get_data(source));
        }
      }));
  if (report) {
    // Reported before the new watch starts, so that its first event cannot
    // overlap this callback; events meanwhile wait in the source.
    lock.unlock();
    Notify();
    lock.lock();
    if (m_closing) {
      return;
    }
  }
  m_eventTask.Start();
}

bool GcdFileWatchTask::WatchFolderEntryLocked(dispatch_queue_t queue) {
  if (m_entryFd >= 0 || m_folder.empty() || m_folder == m_folder.parent_path()) {
    return false;  // watched already, or the folder is the root
  }
  int fd = OpenReadOnly(m_folder.parent_path());
  if (fd < 0) {
    return false;  // looked for again at the next watch
  }
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE,
                                                    static_cast<uintptr_t>(fd), kEventMask, queue);
  if (!source) {
    close(fd);
    return false;
  }
  std::shared_ptr<WaitTaskExecutor> executor = m_waitExecutor.lock();
  if (!executor) {
    Discard(source);
    close(fd);
    return false;
  }
  std::weak_ptr<GcdFileWatchTask> weak = weak_from_this();
  m_entryFd = fd;
  m_entryTask = WaitTask(executor->CreateWaitTaskContext(source, [weak, source] {
    if (std::shared_ptr<GcdFileWatchTask> self = weak.lock()) {
      self->ReadEntryEvents(dispatch_source_get_data(source));
    }
  }));
  return true;
}

void GcdFileWatchTask::ReadEntryEvents(uintptr_t bits) {
  CallbackScope scope(this);
  if (!scope) {
    return;
  }
  std::lock_guard events(m_eventsMutex);
  const FileIdentity entry = EntryOf(m_folder);
  bool aboveGone = (bits & (DISPATCH_VNODE_DELETE | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE));
  WaitTask finishedEntry;
  int finishedEntryFd = -1;
  struct Replaced {
    WaitTask eventTask;
    int fd = -1;
    ~Replaced() {
      eventTask = WaitTask();  // the descriptor goes after its source
      if (fd >= 0) {
        close(fd);
      }
    }
  };
  auto replaced = std::make_shared<Replaced>();
  bool rewatch = false;
  bool watchedFile = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closing) {
      return;
    }
    if (aboveGone) {
      // The folder above went: watched again from its path at the next watch.
      finishedEntry = std::move(m_entryTask);
      finishedEntryFd = std::exchange(m_entryFd, -1);
    } else {
      m_entryTask.Start();
    }
    // Without a watch of the path a retry is on its way, which looks at the path anew.
    rewatch = entry != m_folderEntry && (m_fd >= 0);
    watchedFile = m_watchingFile;
    if (rewatch) {
      replaced->eventTask = std::move(m_eventTask);
      m_writers.reset();
      m_heldBack = false;
      replaced->fd = std::exchange(m_fd, -1);
      ++m_generation;  // the replaced watch's late events are not ours any more
    }
  }
  // Closed from inside its own callback: cancelled without waiting; the descriptor after it.
  finishedEntry = WaitTask();
  if (finishedEntryFd >= 0) {
    close(finishedEntryFd);
  }
  if (rewatch) {
    // The replaced watch's source runs on the queue this may be on: closed on another thread.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [replaced = std::move(replaced)]() mutable { replaced.reset(); });
  }
  if (!rewatch) {
    return;  // a folder above that went is watched again at the next watch
  }
  FileIdentity current;
  struct stat st;
  if (stat(m_path.c_str(), &st) == 0 && !Unlinked(st)) {
    current = IdentityOf(st);
  }
  // Another folder at the path, a link, or none: the owner hears of it unless it knew of no
  // file and there is none now.
  bool notify = watchedFile || current.exists;
  if (notify) {
    Notify();
    if (m_closing) {
      return;
    }
  }
  StartWatch(notify ? current : FileIdentity{});
}

void GcdFileWatchTask::Retry() {
  CallbackScope scope(this);
  if (scope) {
    std::lock_guard events(m_eventsMutex);
    StartWatch(FileIdentity{});  // nothing was there
  }
}

void GcdFileWatchTask::ReadEvents(uint64_t generation, bool watchingFile, uintptr_t bits) {
  CallbackScope scope(this);
  if (!scope) {
    return;
  }
  std::lock_guard events(m_eventsMutex);
  {
    std::lock_guard lock(m_mutex);
    if (generation != m_generation) {
      return;  // of a watch replaced after a change of the folder
    }
  }
  bool reopen = (bits & (DISPATCH_VNODE_DELETE | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE));
  bool notify = (bits & DISPATCH_VNODE_WRITE) || (watchingFile && reopen);
  // What the path names now, before the owner looks: the re-watch reports a
  // file that replaced it after this.
  FileIdentity current;
  struct stat st;
  if (stat(m_path.c_str(), &st) == 0 && !Unlinked(st)) {
    current = IdentityOf(st);
  }
  if (!watchingFile && (bits & DISPATCH_VNODE_WRITE)) {
    // An entry of the folder changed: is it our file?
    notify = current.exists;
    reopen = reopen || current.exists;
  }
  if (notify && watchingFile && !reopen && HoldBackWrite()) {
    // Written in place by a writer that has the file open still: reported when it closes it.
    notify = false;
  }
  if (notify) {
    if (reopen) {
      std::lock_guard lock(m_mutex);
      m_heldBack = false;  // reported now
    }
    Notify();
    if (m_closing) {
      return;
    }
  }
  if (!reopen) {
    std::lock_guard lock(m_mutex);
    if (!m_closing) {
      m_eventTask.Start();
    }
    return;
  }
  WaitTask finished;
  {
    std::lock_guard lock(m_mutex);
    if (m_closing) {
      return;
    }
    finished = std::move(m_eventTask);
    CloseFdLocked();
  }
  // Closed from inside its own callback: cancelled without waiting.
  finished = WaitTask();
  // Without a callback now, the owner last knew the file as absent (we were
  // watching its folder).
  StartWatch(notify ? current : FileIdentity{});
}

void GcdFileWatchTask::SyncClose() {
  struct Tasks {
    TimerTask retryTimer;
    TimerTask settleTimer;
    WaitTask eventTask;
    WaitTask entryTask;
    std::unique_ptr<detail::FileWriters> writers;
    int fd = -1;
    int entryFd = -1;
    ~Tasks() {
      // The timers and the wait tasks wait for a callback of theirs that runs
      // on another thread; the descriptors go after their sources.
      retryTimer = TimerTask();
      settleTimer = TimerTask();
      eventTask = WaitTask();
      entryTask = WaitTask();
      writers.reset();
      if (fd >= 0) {
        close(fd);
      }
      if (entryFd >= 0) {
        close(entryFd);
      }
    }
  };
  auto tasks = std::make_shared<Tasks>();
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    tasks->retryTimer = std::move(m_retryTimer);
    tasks->settleTimer = std::move(m_settleTimer);
    tasks->eventTask = std::move(m_eventTask);
    tasks->writers = std::move(m_writers);
    tasks->fd = std::exchange(m_fd, -1);
    tasks->entryTask = std::move(m_entryTask);
    tasks->entryFd = std::exchange(m_entryFd, -1);
  }
  if (t_currentWatch.Get() == this) {
    // From inside one of our callbacks: closing may need the very queue we run
    // on, so it happens on another thread and nothing here waits. No callback
    // starts any more: the closing flag is set.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [tasks = std::move(tasks)]() mutable { tasks.reset(); });
    return;
  }
  tasks.reset();
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running == 0; });
}

}  // namespace quelt::task
