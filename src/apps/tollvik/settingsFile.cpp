#include "settingsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace tollvik {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  void Reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  // Closes the descriptor and says whether the close reported no error.
  bool Close() {
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd = -1;
};

// The folder and the last name of `path`; false when there is no file name.
bool SplitPath(const std::string& path, std::string* folder, std::string* name) {
  if (path.empty() || path.back() == '/') {
    return false;
  }
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return *name != "." && *name != "..";
}

enum class ReadResult { Read, Missing, Refused };

// Reads the open descriptor of a settings file by rule 1 of the header.
ReadResult ReadOpenFile(int fd, std::string* content, struct stat* st) {
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) ||
      st->st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
    return ReadResult::Refused;
  }
  content->clear();
  char block[16384];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof(block));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReadResult::Refused;
    }
    if (got == 0) {
      return ReadResult::Read;
    }
    // The file may grow after fstat: the bound holds for what is read.
    if (content->size() + static_cast<size_t>(got) > kMaxSettingsFileSize) {
      return ReadResult::Refused;
    }
    content->append(block, static_cast<size_t>(got));
  }
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

ReadResult ReadFileIn(int dir, const std::string& name, std::string* content, struct stat* st) {
  Fd fd(::openat(dir, name.c_str(), kReadFlags));
  if (!fd.Valid()) {
    return errno == ENOENT ? ReadResult::Missing : ReadResult::Refused;
  }
  return ReadOpenFile(fd.Get(), content, st);
}

// Waits, bounded, for the exclusive lock on the open folder `dir` itself: the lock needs no file
// of its own, and lasts until `dir` is closed.
TollvikStatus Lock(int dir) {
  const Clock::time_point deadline = Clock::now() + kSettingsLockWait;
  for (;;) {
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) {
      return TollvikStatus::Success;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK || Clock::now() >= deadline) {
      return TollvikStatus::FileSystemError;
    }
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

std::string RandomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[12];
  if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    // Only uniqueness matters here (O_EXCL refuses a name in use): fall back to the clock.
    uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(::getpid()) << 32);
    for (uint8_t& byte : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<uint8_t>(seed >> 56);
    }
  }
  std::string suffix;
  for (uint8_t byte : bytes) {
    suffix.push_back(kLetters[byte % (sizeof(kLetters) - 1)]);
  }
  return suffix;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// Rules 3 and 4 of the header. `old` is the replaced file's status, none for a new file.
TollvikStatus Replace(int dir, const std::string& name, std::string_view text,
                      const std::optional<struct stat>& old) {
  std::string tempName;
  Fd temp;
  for (int attempt = 0; attempt < 100 && !temp.Valid(); ++attempt) {
    tempName = "." + name + ".tmp-" + RandomSuffix();
    temp = Fd(::openat(dir, tempName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp.Valid() && errno != EEXIST) {
      return TollvikStatus::FileSystemError;
    }
  }
  if (!temp.Valid()) {
    return TollvikStatus::FileSystemError;
  }
  bool written = WriteAll(temp.Get(), text);
  if (written && old) {
    struct stat now {};
    written = ::fstat(temp.Get(), &now) == 0;
    // The owner first: changing it clears set-id bits, which the mode then restores.
    if (written && (now.st_uid != old->st_uid || now.st_gid != old->st_gid)) {
      written = ::fchown(temp.Get(), old->st_uid, old->st_gid) == 0;
    }
    written = written && ::fchmod(temp.Get(), old->st_mode & 07777) == 0;
  } else if (written) {
    written = ::fchmod(temp.Get(), kCreatedFileMode) == 0;
  }
  written = written && ::fsync(temp.Get()) == 0;
  written = temp.Close() && written;
  if (!written || ::renameat(dir, tempName.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, tempName.c_str(), 0);
    return TollvikStatus::FileSystemError;
  }
  // The rename is durable only once the folder is.
  if (::fsync(dir) != 0) {
    return TollvikStatus::FileSystemError;
  }
  return TollvikStatus::Success;
}

}  // namespace

std::optional<std::string> ReadSettingsFile(const std::string& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (!fd.Valid()) {
    return std::nullopt;
  }
  std::string content;
  struct stat st {};
  if (ReadOpenFile(fd.Get(), &content, &st) != ReadResult::Read) {
    return std::nullopt;
  }
  return content;
}

TollvikStatus MakeFolderOf(const std::string& path) {
  std::string folder;
  std::string name;
  if (!SplitPath(path, &folder, &name)) {
    return TollvikStatus::FileSystemError;
  }
  // Each folder from the top down: every missing one is made and given its mode whatever the
  // umask.
  size_t end = 0;
  while (end != std::string::npos) {
    end = folder.find('/', end + 1);
    const std::string part = folder.substr(0, end);
    if (part.empty() || part == ".") {
      continue;
    }
    if (::mkdir(part.c_str(), kCreatedFolderMode) == 0) {
      if (::chmod(part.c_str(), kCreatedFolderMode) != 0) {
        return TollvikStatus::FileSystemError;
      }
      continue;
    }
    struct stat st {};
    if (errno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return TollvikStatus::FileSystemError;
    }
  }
  return TollvikStatus::Success;
}

TollvikStatus ChangeSettingsFile(const std::string& path, MissingFile missing,
                                 const SettingsEdit& edit) {
  std::string folder;
  std::string name;
  if (!SplitPath(path, &folder, &name)) {
    return TollvikStatus::FileUnavailable;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) {
    return TollvikStatus::FileUnavailable;
  }
  if (missing == MissingFile::Fail) {
    // A file that is not there is not waited for.
    struct stat st {};
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return TollvikStatus::FileUnavailable;
    }
  }
  // Held from the read until the folder is closed, after the rename.
  if (const TollvikStatus locked = Lock(dir.Get()); locked != TollvikStatus::Success) {
    return locked;
  }

  std::string text;
  struct stat st {};
  std::optional<std::string> content;
  std::optional<struct stat> old;
  switch (ReadFileIn(dir.Get(), name, &text, &st)) {
    case ReadResult::Read:
      content = std::move(text);
      old = st;
      break;
    case ReadResult::Missing:
      if (missing == MissingFile::Fail) {
        return TollvikStatus::FileUnavailable;
      }
      break;
    case ReadResult::Refused:
      return TollvikStatus::FileUnavailable;
  }

  auto updated = edit(content);
  if (!updated) {
    return updated.error();
  }
  return Replace(dir.Get(), name, *updated, old);
}

}  // namespace tollvik
