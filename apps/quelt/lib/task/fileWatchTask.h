// A watch on one file that calls back when the file changes.
//
// The callback runs when the file is written, deleted, moved away or revoked,
// and when it appears after having been absent. The watch survives the ways
// tools replace files (write in place, delete and re-create, rename a new
// file over the old one): after every delete, rename or revoke it opens the
// path again, and while the file does not exist it watches the file's folder
// for it to appear. When neither the file nor its folder can be opened, it
// tries again after the retry delay, for as long as it lives. Whenever the
// watch opens the path again (after a retry, or after a delete or rename) and
// finds a file other than the one the last callback could have seen, the
// callback runs once more, so that a file created meanwhile is never missed.
//
// The path is followed, not what it leads to: a symbolic link at the path is not opened
// through; its folder is watched instead, so that a file put in the link's place is seen.
// The folder's own entry is followed too (through the folder above it): when the folder is
// removed, renamed away or replaced (by another folder or a link), the callback runs and the
// path is watched again, so that what the path names from then on is seen.
//
// A file written in place is reported once its writer is done: where the platform tells of
// closes (fileWriters.h), a write is reported when the writers have closed the file, however
// long a writer pauses in the middle, or at the latest kWriterWaitLimit after the last write
// (a writer that never closes). A file renamed into place is reported at once.
//
// Threads: the callback runs on the wait executor's queue, never concurrently
// with itself; events that arrive while it runs are merged into one later
// delivery. Retries run on the timer executor. Destroying (or move-assigning
// over) the handle closes the watch and waits until no callback of it is
// running; from then on none runs. It must not be destroyed from inside its
// own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "task/fileWriters.h"
#include "task/taskExecutor.h"

namespace quelt::task {

class FileWatchTaskContext {
 public:
  virtual ~FileWatchTaskContext() = default;
  // Ends the watch; returns when no callback of it runs or will run.
  virtual void SyncClose() = 0;
};

class FileWatchTask {
 public:
  FileWatchTask() = default;
  explicit FileWatchTask(std::shared_ptr<FileWatchTaskContext> context)
      : m_context(std::move(context)) {}
  FileWatchTask(FileWatchTask&& other) noexcept = default;
  FileWatchTask& operator=(FileWatchTask&& other) noexcept;
  ~FileWatchTask();

 private:
  std::shared_ptr<FileWatchTaskContext> m_context;
};

// Watches `path`; `executor` serves for the retries and the file events.
FileWatchTask CreateFileWatchTask(const std::shared_ptr<TaskExecutor>& executor,
                                  const std::filesystem::path& path, std::function<void()> callback,
                                  std::chrono::milliseconds retryDelay);
FileWatchTask CreateFileWatchTask(const std::shared_ptr<TimerTaskExecutor>& timerExecutor,
                                  const std::shared_ptr<WaitTaskExecutor>& waitExecutor,
                                  const std::filesystem::path& path, std::function<void()> callback,
                                  std::chrono::milliseconds retryDelay);

// The implementation over a vnode dispatch source (wait task) and a retry
// timer. Public for its tests; callers use CreateFileWatchTask.
class GcdFileWatchTask final : public FileWatchTaskContext,
                               public std::enable_shared_from_this<GcdFileWatchTask> {
 public:
  // The events watched: delete, write, rename and revoke.
  static constexpr unsigned long kEventMask = 0x63;
  // How often a written file is looked at again while its writer has it open, and how long
  // after its last write a writer that keeps it open is waited for.
  static constexpr std::chrono::milliseconds kWriterPollDelay{50};
  static constexpr std::chrono::milliseconds kWriterWaitLimit{30000};

  // What a path named at some moment: nothing, or a file (device and inode)
  // with its size and modification time, so that a write is told apart too.
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    bool operator==(const FileIdentity&) const = default;
  };

  // Makes the watch and starts watching.
  static std::shared_ptr<GcdFileWatchTask> Create(
      const std::shared_ptr<TimerTaskExecutor>& timerExecutor,
      const std::shared_ptr<WaitTaskExecutor>& waitExecutor, const std::filesystem::path& path,
      std::function<void()> callback, std::chrono::milliseconds retryDelay);

  GcdFileWatchTask(const std::shared_ptr<WaitTaskExecutor>& waitExecutor,
                   const std::filesystem::path& path, std::function<void()> callback,
                   std::chrono::milliseconds retryDelay);
  ~GcdFileWatchTask() override;

  void SyncClose() override;

 private:
  class CallbackScope;

  // Opens the file (or else its folder) and waits for its events; otherwise
  // starts the retry timer. `seen`: the file the owner last heard of; finding
  // another one is a change to report. Empty for the first watch.
  void StartWatch(std::optional<FileIdentity> seen);
  // Watches the folder above the file's folder, once, for changes of the folder's entry;
  // true when a watch was made, which the caller starts.
  bool WatchFolderEntryLocked(dispatch_queue_t queue);
  void Retry();
  void ReadEvents(uint64_t generation, bool watchingFile, uintptr_t bits);
  void ReadEntryEvents(uintptr_t bits);
  void CloseFdLocked();
  // A write to the watched file while a writer has it open: held back (true) until it is
  // closed. The settle timer looks again.
  bool HoldBackWrite();
  void Settle();
  // Runs the callback; never two at once (the settle timer runs on another queue).
  void Notify();

  std::weak_ptr<WaitTaskExecutor> m_waitExecutor;
  const std::filesystem::path m_path;       // made absolute
  const std::filesystem::path m_directory;  // the parent of the path as given
  const std::filesystem::path m_folder;     // the parent of the absolute path
  const std::function<void()> m_callback;
  const int64_t m_retryDelay;  // milliseconds

  // Guards what follows against a close on another thread; never held while
  // the callback runs or while a task closes synchronously.
  std::mutex m_mutex;
  TimerTask m_retryTimer;
  TimerTask m_settleTimer;
  bool m_haveSettleTimer = false;
  WaitTask m_eventTask;
  int m_fd = -1;
  bool m_watchingFile = false;  // m_fd is the file (else its folder)
  std::unique_ptr<detail::FileWriters> m_writers;  // of the file open as m_fd
  bool m_heldBack = false;                         // a write waits for its writer to close
  std::chrono::steady_clock::time_point m_lastWrite;
  // The folder's entry as the current watch began (device and inode of the entry itself) and
  // the watch on the folder above; m_generation tells a replaced watch's late events apart.
  FileIdentity m_folderEntry;
  WaitTask m_entryTask;
  int m_entryFd = -1;
  uint64_t m_generation = 0;
  // Serialises the watch's own events and retries (they may come on different threads).
  std::mutex m_eventsMutex;
  std::mutex m_callbackMutex;
  std::atomic<bool> m_closing{false};
  // Callbacks of the watch (event or retry) running now; SyncClose waits for
  // them to end, except on their own thread.
  int m_running = 0;
  std::condition_variable m_idle;
};

}  // namespace quelt::task
