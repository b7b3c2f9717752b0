#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "task/fileWriters.h"

namespace quelt::task::detail {

namespace {

// One inotify instance for every followed file of the process (instances are few per user):
// nobody waits on it; each question reads what is pending.
class CloseNotifications {
 public:
  static CloseNotifications& Get() {
    static CloseNotifications* s_instance = new CloseNotifications();  // never destroyed
    return *s_instance;
  }

  // The watch of the file open as `fd`, counted; -1 when it cannot be watched.
  int Add(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) {
      return -1;
    }
    DrainLocked();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int watch = inotify_add_watch(m_fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    if (watch < 0) {
      return -1;
    }
    ++m_files[watch].followers;
    return watch;
  }

  void Remove(int watch) {
    std::lock_guard lock(m_mutex);
    auto found = m_files.find(watch);
    if (found == m_files.end()) {
      return;
    }
    if (--found->second.followers == 0) {
      inotify_rm_watch(m_fd, watch);
      m_files.erase(found);
    }
  }

  bool Done(int watch) {
    std::lock_guard lock(m_mutex);
    DrainLocked();
    auto found = m_files.find(watch);
    return found == m_files.end() || !found->second.written;
  }

 private:
  struct File {
    int followers = 0;
    bool written = false;  // a write came after the last close of a writer
  };

  CloseNotifications() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void DrainLocked() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t got = read(m_fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return;
      }
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          // Closes may have been lost: waiting for them could last for ever.
          for (auto& [watch, file] : m_files) {
            file.written = false;
          }
          continue;
        }
        auto found = m_files.find(event->wd);
        if (found == m_files.end()) {
          continue;
        }
        if (event->mask & IN_IGNORED) {
          found->second.written = false;
        } else if (event->mask & IN_CLOSE_WRITE) {
          found->second.written = false;
        } else if (event->mask & IN_MODIFY) {
          found->second.written = true;
        }
      }
    }
  }

  std::mutex m_mutex;
  const int m_fd;
  std::unordered_map<int, File> m_files;  // by watch
};

class InotifyFileWriters final : public FileWriters {
 public:
  explicit InotifyFileWriters(int watch) : m_watch(watch) {}
  ~InotifyFileWriters() override { CloseNotifications::Get().Remove(m_watch); }
  bool Done() override { return CloseNotifications::Get().Done(m_watch); }

 private:
  const int m_watch;
};

}  // namespace

std::unique_ptr<FileWriters> FileWriters::Follow(int fd) {
  int watch = CloseNotifications::Get().Add(fd);
  if (watch < 0) {
    return nullptr;
  }
  return std::make_unique<InotifyFileWriters>(watch);
}

}  // namespace quelt::task::detail
