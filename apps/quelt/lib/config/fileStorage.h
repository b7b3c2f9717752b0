// A configuration storage whose content comes from one file and follows it.
//
// A file storage is a proxy (mutableProxyStorage.h) over a read-only memory
// storage holding the file's last good content. Each load parses the whole
// file into a fresh memory storage and swaps it in, so readers never see a
// half-loaded state, and whoever holds the file storage keeps the same object
// and subscriptions across reloads. A format storage (jsonFileStorage.h,
// tomlFileStorage.h, plistFileStorage.h) supplies Load and loads once at the
// end of its constructor; with an executor it then watches the file (also
// while it is missing) and reloads it on every change.
//
// What a reload does, by what Load gives:
//  1. The content: swapped in, StorageEvent::Changed, then the load-warnings
//     signal with the warnings (also when there are none).
//  2. The content was rejected (syntax, root of the wrong kind): the last good
//     content stays, no storage event, the load-errors signal with the one
//     message.
//  3. The file is missing (nothing at the path, or its folder is missing):
//     the content is dropped, StorageEvent::Changed (also when it was empty),
//     no signal.
//  4. Something is at the path but cannot be opened (no permission, too many
//     open files, not a regular file): treated as 2, so a passing problem
//     never empties the configuration; the message says why.
// Reads answer Error::NotFound while there is no content and writes
// Error::ReadOnly while there is.
//
// Threads:
//  1. Reload runs on the constructing thread first and on the executor for
//     every change. Reloads run one at a time, so the one that starts last
//     also swaps last: an older read of the file never replaces a newer one.
//     Readers never wait for a load; they wait only for the swap.
//  2. Storage events and both signals are delivered synchronously on the
//     reloading thread, the storage event first. A handler may read the
//     storage; slow work belongs on another queue. A handler must not let go
//     of the last reference to the storage: the reload is still using it.
//  3. The watch calls back into the storage without owning it (the first load
//     runs before anyone could own it). A format storage's destructor
//     therefore closes the watch first, waiting for a reload in progress, so
//     that no reload reaches a half-destroyed object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "config/fileLoad.h"
#include "config/mutableProxyStorage.h"
#include "task/fileWatchTask.h"
#include "task/taskExecutor.h"

namespace quelt::config {

using FileLoadHandler = std::function<void(const FileLoadMessages&)>;

class FileStorage : public MutableProxyStorage {
 public:
  // While neither the file nor its folder can be watched, the watch looks
  // again this often.
  static constexpr std::chrono::milliseconds kWatchRetryDelay{30000};

  ~FileStorage() override;

  // The path given at construction.
  std::filesystem::path GetPath() const;

  SignalConnection ConnectLoadWarningsEvent(FileLoadHandler handler);
  SignalConnection ConnectLoadErrorsEvent(FileLoadHandler handler);

  // Loads the file now (see above). Never throws: an exception from Load
  // (memory exhaustion) leaves the content as it was.
  void Reload() noexcept;

  // The format's loader.
  virtual FileLoadOutcome Load(const std::filesystem::path& path) = 0;

 protected:
  // Connects the non-empty callbacks; an empty name becomes "FileStorage".
  // Does not load: the format storage calls FirstReload when it is complete.
  FileStorage(std::filesystem::path path, FileLoadHandler onWarnings, FileLoadHandler onErrors,
              std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
              StorageFlags flags);

  // The format storage's first load, at the end of its constructor.
  void FirstReload() noexcept { Reload(); }

  // Ends the watch and waits for a reload it runs; no watch starts after it.
  // Called first by every format storage's destructor.
  void CloseWatch() noexcept;

 private:
  void ApplyOutcome(const std::filesystem::path& path, FileLoadOutcome outcome);

  std::filesystem::path m_path;
  const std::shared_ptr<task::TaskExecutor> m_executor;
  mutable std::mutex m_mutex;  // guards m_path, m_watch and what follows it
  task::FileWatchTask m_watch;
  bool m_watchStarted = false;
  bool m_watchClosed = false;
  // Held around a whole reload (load, swap, signals); recursive so that a
  // handler may reload from inside one.
  std::recursive_mutex m_reloadMutex;
  Signal<const FileLoadMessages&> m_loadWarnings;
  Signal<const FileLoadMessages&> m_loadErrors;
  SignalConnection m_errorsConnection;
  SignalConnection m_warningsConnection;
};

}  // namespace quelt::config
