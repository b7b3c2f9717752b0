// The machine's failed log-ons, as the programs that check passwords (login, sshd, the display
// managers) append them to the failed-login records: /var/log/btmp (moved by TLM_ROOT), in
// Linux's layout of struct utmp.
//
// Contract:
//  1. WatchFailedLogins(listener) starts a watch of its own: a thread that follows the file and
//     calls `listener` once for each record appended to it after the watch began, in the order
//     of the file. What was there before is history and is not reported. Destroying the watch
//     ends its thread, waiting for a call in progress; a listener must not destroy its own
//     watch.
//  2. The file may be missing at first (it is followed once made), replaced (rotated: what was
//     appended to the old file before it went is still read) or cut short (read again from its
//     start). A record is read only whole. The watch looks at the file when the kernel tells of
//     a change, and at least every kRecheck besides.
//  3. A record gives (FailedLogin) the name typed only when it is the name of an account of this
//     machine: otherwise `account` is empty. What was typed as a name may be any text, a
//     password typed into the wrong field among it, and goes no further than the reader. Then the
//     line, the remote host, the pid and session of the program that wrote it, and its time.
//     Empty records (type 0) are passed over.
//  4. Bounded: at most kRecordsPerRead records are read at a time; the listener runs on the
//     watch's thread and should hand the record on without waiting.
//  5. The file is opened without following a link and must be a regular file.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::loginrecords {

inline constexpr const char* kFailedLoginsPath = "/var/log/btmp";
inline constexpr size_t kRecordsPerRead = 256;
inline constexpr std::chrono::seconds kRecheck{5};

struct FailedLogin {
  std::optional<std::string> account;  // the name typed, when it is an account's
  std::string line;                    // "tty1", ":0", "ssh:notty"
  std::string host;                    // remote host, empty for a local one
  pid_t pid = 0;
  int32_t session = 0;
  struct timespec time {};
};

using FailedLoginListener = std::function<void(const FailedLogin&)>;

class FailedLoginWatch {
 public:
  virtual ~FailedLoginWatch() = default;
};

// Null (with why in `error`) when the watch cannot be started (no thread, no listener).
std::unique_ptr<FailedLoginWatch> WatchFailedLogins(FailedLoginListener listener,
                                                    std::string* error = nullptr);

// The reading behind a watch, one thread: what has been appended to the file at `path` since the
// last call (the first call takes the end of the file as its start, and reports nothing).
class FailedLoginReader {
 public:
  explicit FailedLoginReader(std::string path) : m_path(std::move(path)) {}
  ~FailedLoginReader();
  FailedLoginReader(const FailedLoginReader&) = delete;
  FailedLoginReader& operator=(const FailedLoginReader&) = delete;

  // Calls `found` for each new record, at most kRecordsPerRead of them; true when more may wait.
  bool ReadNew(const std::function<void(const FailedLogin&)>& found);

 private:
  // Makes sure the file now at the path is the one followed; the old one's rest first.
  void Follow(const std::function<void(const FailedLogin&)>& found, size_t& budget);
  size_t ReadRecords(const std::function<void(const FailedLogin&)>& found, size_t budget);

  const std::string m_path;
  int m_fd = -1;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  off_t m_offset = 0;
  bool m_started = false;
};

}  // namespace platform::loginrecords
