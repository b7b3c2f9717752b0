/*
 * Follows the failed-login file and reports the records appended to it. WatchFailedLogins makes
 * the inotify and eventfd descriptors and a Watch, which marks the file's present end on the
 * caller's thread and then starts its own thread. That thread arms the inotify watches, reads
 * until nothing more waits, and sleeps until a change, a stop or the recheck time. The reader
 * keeps the open file, its device and inode, and the offset of the next unread record; inotify
 * events only wake the thread, and the reader finds out for itself what changed.
 */
#include "loginrecords/FailedLogins.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/accounts.h"
#include "base/fixedPath.h"

namespace platform::loginrecords {

namespace {

constexpr size_t kRecordSize = sizeof(struct utmpx);

// Whether `name` is an account's: the name typed stays behind otherwise.
bool IsAccount(const std::string& name) {
  // Both levels must hold a value: a lookup that yields nothing is treated like a name without an
  // account, so the typed text is withheld.
  const auto account = quelt::AccountNamed(name);
  return account && account->has_value();
}

FailedLogin FromRecord(const struct utmpx& record) {
  FailedLogin login;
  // The record's text fields have a fixed width and may fill it with no NUL at the end, hence
  // strnlen with the field's size.
  std::string name(record.ut_user, strnlen(record.ut_user, sizeof(record.ut_user)));
  if (IsAccount(name)) {
    login.account = std::move(name);
  }
  login.line.assign(record.ut_line, strnlen(record.ut_line, sizeof(record.ut_line)));
  login.host.assign(record.ut_host, strnlen(record.ut_host, sizeof(record.ut_host)));
  login.pid = record.ut_pid;
  login.session = record.ut_session;
  login.time.tv_sec = record.ut_tv.tv_sec;
  // Microseconds to nanoseconds: 250000 becomes 250000000.
  login.time.tv_nsec = static_cast<long>(record.ut_tv.tv_usec) * 1000;
  return login;
}

// The regular file at `path`, opened without following a link; -1 when there is none.
int OpenRecords(const std::string& path, struct stat* status) {
  // O_NONBLOCK keeps the open from waiting if a FIFO stands at the path. The type is then checked
  // on the descriptor, so the check concerns the very file that will be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FailedLoginReader::~FailedLoginReader() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool FailedLoginReader::ReadNew(const std::function<void(const FailedLogin&)>& found) {
  if (!m_started) {
    // Set even when there is no file yet: a file that turns up later then goes through Follow and
    // is read from offset 0, as all new.
    m_started = true;
    struct stat status {};
    m_fd = OpenRecords(m_path, &status);
    if (m_fd >= 0) {
      m_device = status.st_dev;
      m_inode = status.st_ino;
      // What is there already is history; a torn last record is one being written now.
      m_offset = status.st_size - status.st_size % static_cast<off_t>(kRecordSize);
    }
    return false;
  }
  // One budget covers the old and the new file together: if Follow reads 3 records from a rotated
  // file, 253 are left for its successor.
  size_t budget = kRecordsPerRead;
  Follow(found, budget);
  if (m_fd < 0 || budget == 0) {
    return budget == 0;
  }
  // A full batch means more may wait. It may also have been exactly the last, in which case the
  // next call reads none and returns false.
  return ReadRecords(found, budget) == budget;
}

void FailedLoginReader::Follow(const std::function<void(const FailedLogin&)>& found,
                               size_t& budget) {
  struct stat now {};
  const bool exists = ::lstat(m_path.c_str(), &now) == 0 && S_ISREG(now.st_mode);
  if (m_fd >= 0) {
    // Device and inode together identify the file, so a new file under the same name is told from
    // the one held open.
    if (exists && now.st_dev == m_device && now.st_ino == m_inode) {
      struct stat status {};
      if (::fstat(m_fd, &status) == 0 && status.st_size < m_offset) {
        m_offset = 0;  // cut short: what is there now was written since
      }
      return;
    }
    // Replaced or gone: the rest of the old file first, then the new one from its start.
    const size_t read = ReadRecords(found, budget);
    budget -= read;
    // The old file may hold still more, so it stays open and the next call comes back here. It is
    // closed once a read leaves some budget over.
    if (budget == 0) {
      return;
    }
    ::close(m_fd);
    m_fd = -1;
  }
  if (!exists) {
    return;
  }
  struct stat status {};
  m_fd = OpenRecords(m_path, &status);
  if (m_fd >= 0) {
    m_device = status.st_dev;
    m_inode = status.st_ino;
    m_offset = 0;  // made after the watch began: all of it is new
  }
}

size_t FailedLoginReader::ReadRecords(const std::function<void(const FailedLogin&)>& found,
                                      size_t budget) {
  struct stat status {};
  if (m_fd < 0 || budget == 0 || ::fstat(m_fd, &status) != 0 || status.st_size <= m_offset) {
    return 0;
  }
  // Division rounds down, so a half-written record at the end is left out and read in a later
  // call, once it is complete.
  const size_t whole = static_cast<size_t>(status.st_size - m_offset) / kRecordSize;
  std::vector<struct utmpx> records(std::min(whole, budget));
  if (records.empty()) {
    return 0;
  }
  ssize_t got;
  do {
    got = ::pread(m_fd, records.data(), records.size() * kRecordSize, m_offset);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return 0;
  }
  const size_t count = static_cast<size_t>(got) / kRecordSize;
  // The offset moves by whole records, even after a short read, and before the listener is called,
  // so a record is not reported twice.
  m_offset += static_cast<off_t>(count * kRecordSize);
  for (size_t i = 0; i < count; ++i) {
    if (records[i].ut_type != EMPTY) {
      found(FromRecord(records[i]));
    }
  }
  // Empty records count as well: they were read and used budget, though the listener did not hear
  // of them.
  return count;
}

namespace {

class Watch final : public FailedLoginWatch {
 public:
  // Takes over both descriptors, which the destructor closes. Members are initialised in the order
  // they are declared, so m_path must stay declared before m_folder and m_reader, which are built
  // from it.
  Watch(FailedLoginListener listener, std::string path, int inotify, int wake)
      : m_listener(std::move(listener)),
        m_path(std::move(path)),
        m_folder(m_path.substr(0, m_path.find_last_of('/'))),
        m_reader(m_path),
        m_inotify(inotify),
        m_wake(wake) {}

  ~Watch() override {
    if (m_thread.joinable()) {
      // The flag must be set before the write: the thread wakes from poll and then tests the flag.
      // The eventfd is not read anywhere, so it stays readable and a poll begun later returns at
      // once too.
      m_stopping.store(true);
      const uint64_t one = 1;
      (void)!::write(m_wake, &one, sizeof(one));
      m_thread.join();
    }
    ::close(m_inotify);
    ::close(m_wake);
  }

  // The first read runs here, before the thread exists, so records appended after
  // WatchFailedLogins returns count as new, and the reader is not used by two threads at once.
  bool Start(std::string* error) {
    // The end of the file as it is now is where the watch begins.
    m_reader.ReadNew([](const FailedLogin&) {});
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& failure) {
      if (error) {
        *error = std::string("cannot start the watch of the failed-login records: ") +
                 failure.what();
      }
      return false;
    }
    return true;
  }

 private:
  // The file's own watch (its writes, its replacement) and its folder's (a file made or moved
  // there); the folder's changes of other files do not wake the thread.
  void Arm() {
    const int file = inotify_add_watch(m_inotify, m_path.c_str(),
                                       IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF |
                                           IN_DELETE_SELF | IN_DONT_FOLLOW);
    // For the same file the kernel gives back the same descriptor. A different one means the file
    // was replaced, and -1 that it cannot be watched now; either way the old watch is dropped.
    if (file != m_fileWatch) {
      if (m_fileWatch >= 0) {
        inotify_rm_watch(m_inotify, m_fileWatch);
      }
      m_fileWatch = file;
    }
    if (m_folderWatch < 0) {
      m_folderWatch = inotify_add_watch(m_inotify, m_folder.c_str(),
                                        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
  }

  void Run() {
    while (!m_stopping.load()) {
      // Arming comes before reading: a write that falls between the read and the poll then leaves
      // an event queued, and poll returns at once. It is repeated each round because the file or
      // folder may have been replaced.
      Arm();
      while (!m_stopping.load() && m_reader.ReadNew(m_listener)) {
      }
      pollfd waits[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
      const int ready = ::poll(waits, 2, static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kRecheck).count()));
      if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
        alignas(struct inotify_event) char events[4096];
        ssize_t got;
        // Drains the queue, since events left in it would wake the next poll again. The descriptor
        // is non-blocking, so the read fails once the queue is empty.
        while ((got = ::read(m_inotify, events, sizeof(events))) > 0) {
          for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            if (event->wd == m_folderWatch && (event->mask & IN_IGNORED) != 0) {
              m_folderWatch = -1;  // the folder went: watched anew when it is back
            }
            // Events vary in length: `len` counts the name after the header, including its
            // padding.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          }
        }
      }
    }
  }

  const FailedLoginListener m_listener;
  const std::string m_path;
  const std::string m_folder;
  FailedLoginReader m_reader;  // the thread's
  const int m_inotify;
  const int m_wake;
  int m_fileWatch = -1;    // the thread's
  int m_folderWatch = -1;  // the thread's
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

}  // namespace

std::unique_ptr<FailedLoginWatch> WatchFailedLogins(FailedLoginListener listener,
                                                    std::string* error) {
  if (!listener) {
    if (error) {
      *error = "no listener";
    }
    return nullptr;
  }
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify < 0 || wake < 0) {
    if (error) {
      *error = std::string("cannot watch the failed-login records: ") + strerror(errno);
    }
    if (inotify >= 0) {
      ::close(inotify);
    }
    if (wake >= 0) {
      ::close(wake);
    }
    return nullptr;
  }
  auto watch = std::make_unique<Watch>(std::move(listener), quelt::FixedPath(kFailedLoginsPath),
                                       inotify, wake);
  // On failure the Watch is destroyed here with no thread to join, and it closes both descriptors.
  if (!watch->Start(error)) {
    return nullptr;
  }
  return watch;
}

}  // namespace platform::loginrecords
