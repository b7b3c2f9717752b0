/*
 * Carries a notification from a poster to observing processes over Unix datagram sockets in a
 * shared folder. When posting, MakeMessage checks and serialises the CoreFoundation values, Encode
 * lays them out as bytes, and SendToAll connects to the folder's sockets in turn. When observing,
 * Receiver::Open binds a socket, a dispatch source calls Drain as data arrives, and Drain hands
 * what Decode accepts to the handler; ReadUserInfo is a separate, later step. Both sides share the
 * folder checks and the drop counter in Complain. One process-wide buffer keeps a socket path to
 * unlink at exit.
 */
#include "notificationTransport.h"

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFPropertyList.h>
#include <dirent.h>
#include <dispatch/dispatch.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fixedPath.h"
#include "object.h"

namespace cf::notify {

namespace {

constexpr char kMagic[4] = {'C', 'F', 'D', 'N'};
constexpr uint8_t kVersion = 1;
// Bits of the flags byte at offset 5. Decode refuses a byte with any other bit set, so receivers
// built from this code drop messages that use a new one.
constexpr uint8_t kHasObject = 1;
constexpr uint8_t kHasUserInfo = 2;
// Receiver::Open starts its socket names with this and ForEachSocket skips entries without it, so
// the two must keep using the same constant.
constexpr const char kSocketPrefix[] = "n.";
constexpr int kFullQueueWaitMs = 100;
// A send buffer that holds the largest datagram (the kernel may cap what is asked for).
constexpr int kSendBuffer = 2 * static_cast<int>(kMaxDatagram);

// Low byte first: 300 (0x012C) is stored as 2C 01. Bits above the sixteenth are dropped silently,
// so lengths have to be bounded before they get here.
void Put16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* p, size_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

size_t Get16(const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8; }

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
size_t Get32(const uint8_t* p) {
  return size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16 | size_t{p[3]} << 24;
}

// The limit counts bytes, not characters, so "é" uses two of them. NUL needs its own test because
// it is well-formed UTF-8.
bool ValidName(std::string_view text, bool mayBeEmpty) {
  return (mayBeEmpty || !text.empty()) && text.size() <= kCFNotificationMaxNameLength &&
         text.find('\0') == std::string_view::npos && cf::ValidUtf8(text, nullptr);
}

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Hands the descriptor to the caller, who must close it from then on; the destructor then finds
  // -1 and does nothing.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Monotonic, so setting the wall clock can neither stretch nor cut short a deadline computed from
// it.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the open folder may carry notifications (see the header).
bool TrustedFolder(int fd, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the notification folder is not a folder";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "the notification folder belongs to another user";
    return false;
  }
  // Mode 0755 passes because others cannot write, 01777 passes because of the sticky bit, and 0777
  // is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = "others may replace entries of the notification folder";
    return false;
  }
  return true;
}

// O_NOFOLLOW refuses a symbolic link in the last path component only; links in parent folders are
// still followed.
int OpenFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the folder and any missing parents. Only a folder made here gets its mode set: an
// existing one is judged by TrustedFolder.
void MakeFolder(const std::string& path) {
  // For "/a/b/c" the loop makes "/a" and "/a/b", and the last mkdir makes "/a/b/c". Failures are
  // ignored here: existing parents are normal, and a real problem shows when the folder is opened.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  // The folder starts private and is opened up by a separate chmod, because the umask would strip
  // write bits from a mode given to mkdir.
  if (::mkdir(path.c_str(), 0700) == 0) {
    ::chmod(path.c_str(), 01777);
  }
}

// An address that reaches `name` inside the open folder `dir`, short whatever the folder's
// path.
bool AddressIn(int dir, const char* name, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // The path goes through this process's descriptor table, so `dir` must stay open until bind or
  // connect has used the address. Without a name the address is the descriptor's own target.
  const int n = name == nullptr
                    ? snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d", dir)
                    : snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s",
                               dir, name);
  // snprintf returns the length it wanted to write; a value that does not fit means a cut-off
  // path, which could name another entry.
  return n > 0 && static_cast<size_t>(n) < sizeof address->sun_path;
}

// Connects a datagram socket to the socket file behind the O_PATH descriptor `target`.
// -1 with errno set when that fails.
int ConnectTo(int target) {
  sockaddr_un address{};
  if (!AddressIn(target, nullptr, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Non-blocking, so that a full peer queue makes send fail with EAGAIN and SendOne can limit the
  // wait itself.
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) {
    return -1;
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return sock.release();
}

// Uses a fresh socket for each target and sends the datagram whole or not at all. False means this
// observer did not get it; nothing is queued for a later try.
bool SendOne(int target, const std::vector<uint8_t>& datagram) {
  Fd sock(ConnectTo(target));
  if (sock.get() < 0) {
    return false;  // nobody serves it (a process that ended), or we may not write to it
  }
  const int size = kSendBuffer;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The deadline is fixed once, before the loop, so repeated wake-ups share the same 100 ms
  // instead of each starting a new wait.
  const int64_t deadline = NowMs() + kFullQueueWaitMs;
  for (;;) {
    if (::send(sock.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return false;
    }
    // A connected datagram socket polls writable once the peer's queue has room.
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      return false;
    }
    // The poll result is not needed: the loop sends again either way, and after a timeout the next
    // EAGAIN finds no time left and returns false.
    pollfd p{sock.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

// Calls `visit(dir, name, pathFd, st)` for every socket entry of the open folder.
template <class Visit>
void ForEachSocket(int dir, Visit&& visit) {
  // closedir closes the descriptor the stream was given, so the stream gets a duplicate and the
  // caller keeps `dir`. Duplicates share one read position, hence the rewind before reading:
  // without it, a second pass over the same folder would start at the end.
  const int listing = ::dup(dir);
  if (listing < 0) {
    return;
  }
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(stream);
  while (dirent* entry = ::readdir(stream)) {
    if (strncmp(entry->d_name, kSocketPrefix, sizeof kSocketPrefix - 1) != 0) {
      continue;
    }
    // The descriptor closes at the end of each iteration, so a visitor may use it during the call
    // but must not keep it.
    Fd target(::openat(dir, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (target.get() < 0 || ::fstat(target.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    visit(entry->d_name, target.get(), st);
  }
  ::closedir(stream);
}

// Removes this user's sockets that no process serves any more (left by processes that ended
// without removing theirs).
void SweepStale(int dir) {
  const uid_t me = ::geteuid();
  // ECONNREFUSED is what connect reports for a socket file with no live socket behind it. Other
  // failures, such as a lack of descriptors, prove nothing about the owner, so the entry stays.
  ForEachSocket(dir, [&](const char* name, int target, const struct stat& st) {
    if (st.st_uid != me) {
      return;
    }
    Fd probe(ConnectTo(target));
    if (probe.get() < 0 && errno == ECONNREFUSED) {
      ::unlinkat(dir, name, 0);
    }
  });
}

// The path of this process's socket, removed when the process exits normally. A plain buffer:
// exit handlers run after other statics may be gone.
char g_exitPath[4096];
// True while g_exitPath holds a complete path. It is cleared before the buffer is rewritten and
// set again afterwards, so the exit handler skips a half-copied path.
std::atomic<bool> g_exitPathSet{false};

void RemoveAtExit() {
  if (g_exitPathSet.load()) {
    ::unlink(g_exitPath);
  }
}

// There is one slot, so a later path replaces an earlier one. A path that does not fit the buffer
// is not remembered, and the slot keeps what it had.
void RememberForExit(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { ::atexit(RemoveAtExit); });
  if (path.size() < sizeof g_exitPath) {
    g_exitPathSet.store(false);
    memcpy(g_exitPath, path.c_str(), path.size() + 1);
    g_exitPathSet.store(true);
  }
}

// The comparison matters when two receivers exist: destroying the older one must not clear the
// path that the newer one stored.
void ForgetForExit(const std::string& path) {
  if (g_exitPathSet.load() && path == g_exitPath) {
    g_exitPathSet.store(false);
  }
}

}  // namespace

void Complain(std::string_view what) {
  static std::atomic<uint64_t> count{0};
  // The count covers all reasons together. The atomic increment gives each caller its own number,
  // so threads cannot both print, or both miss, the thousandth.
  const uint64_t n = ++count;
  if (n <= 10 || n % 1000 == 0) {
    fprintf(stderr, "CoreFoundation: distributed notification dropped (%llu so far): %.*s\n",
            static_cast<unsigned long long>(n), static_cast<int>(what.size()), what.data());
    fflush(stderr);
  }
}

// On failure `message` may be partly filled, so use it only after true. A name that is not a
// string does not return false: cf::Text aborts.
bool MakeMessage(CFStringRef name, CFTypeRef object, CFDictionaryRef userInfo, Message* message,
                 std::string* why) {
  if (name == nullptr) {
    *why = "the notification has no name";
    return false;
  }
  message->name = cf::Text(name, "CFNotificationCenterPostNotification");
  if (!ValidName(message->name, false)) {
    *why = "the notification name is empty or too long";
    return false;
  }
  // An absent object and an empty string are different messages: the first leaves the optional
  // unset, the second sets it to "" and passes because the object may be empty.
  message->object.reset();
  if (object != nullptr) {
    if (!cf::Is<__CFString>(object)) {
      *why = "the notification object is not a string";
      return false;
    }
    message->object = cf::Text(static_cast<CFStringRef>(object), __func__);
    if (!ValidName(*message->object, true)) {
      *why = "the notification object is too long";
      return false;
    }
  }
  message->userInfo.clear();
  if (userInfo != nullptr) {
    CFErrorRef error = nullptr;
    // The created data is owned here, so both the too-large exit and the normal path release it,
    // the latter after copying the bytes out.
    CFDataRef data =
        CFPropertyListCreateData(nullptr, userInfo, kCFPropertyListBinaryFormat_v1_0, 0, &error);
    if (data == nullptr) {
      *why = "the notification's userInfo is not a property list";
      if (error != nullptr) {
        CFRelease(error);
      }
      return false;
    }
    const auto length = static_cast<size_t>(CFDataGetLength(data));
    if (length > kCFNotificationMaxUserInfoLength) {
      CFRelease(data);
      *why = "the notification's userInfo is too large";
      return false;
    }
    message->userInfo.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + length);
    CFRelease(data);
  }
  return true;
}

// Checks nothing itself and relies on the limits MakeMessage enforced. Name "a.b" with object "x"
// and no userInfo gives 14 + 3 + 1 = 18 bytes, flags 1 and lengths 3, 1 and 0.
std::vector<uint8_t> Encode(const Message& message) {
  const size_t objectLength = message.object ? message.object->size() : 0;
  std::vector<uint8_t> out(kHeaderLength + message.name.size() + objectLength +
                           message.userInfo.size());
  uint8_t* p = out.data();
  memcpy(p, kMagic, sizeof kMagic);
  p[4] = kVersion;
  // The object flag follows presence, not length, so an empty object still arrives as an object.
  p[5] = static_cast<uint8_t>((message.object ? kHasObject : 0) |
                              (message.userInfo.empty() ? 0 : kHasUserInfo));
  Put16(p + 6, message.name.size());
  Put16(p + 8, objectLength);
  Put32(p + 10, message.userInfo.size());
  p += kHeaderLength;
  memcpy(p, message.name.data(), message.name.size());
  p += message.name.size();
  if (objectLength > 0) {
    memcpy(p, message.object->data(), objectLength);
    p += objectLength;
  }
  if (!message.userInfo.empty()) {
    memcpy(p, message.userInfo.data(), message.userInfo.size());
  }
  return out;
}

// Fills `message` only after every check has passed, so a refused datagram leaves it as it was.
bool Decode(const uint8_t* data, size_t size, Message* message, std::string* why) {
  if (size < kHeaderLength || memcmp(data, kMagic, sizeof kMagic) != 0) {
    *why = "not a notification message";
    return false;
  }
  if (data[4] != kVersion || (data[5] & ~(kHasObject | kHasUserInfo)) != 0) {
    *why = "a notification message of another version";
    return false;
  }
  const bool hasObject = (data[5] & kHasObject) != 0;
  const bool hasUserInfo = (data[5] & kHasUserInfo) != 0;
  const size_t nameLength = Get16(data + 6);
  const size_t objectLength = Get16(data + 8);
  const size_t userInfoLength = Get32(data + 10);
  // The limits are tested before the sum, which keeps the addition small and the later pointers
  // inside the datagram. Requiring an exact size refuses both cut-off data and trailing bytes. A
  // userInfo flag with length 0 is refused, while an object flag with length 0 is allowed.
  if ((!hasObject && objectLength != 0) || hasUserInfo != (userInfoLength != 0) ||
      nameLength > kCFNotificationMaxNameLength || objectLength > kCFNotificationMaxNameLength ||
      userInfoLength > kCFNotificationMaxUserInfoLength ||
      size != kHeaderLength + nameLength + objectLength + userInfoLength) {
    *why = "a notification message with wrong lengths";
    return false;
  }
  const char* text = reinterpret_cast<const char*>(data + kHeaderLength);
  const std::string_view name(text, nameLength);
  const std::string_view object(text + nameLength, objectLength);
  if (!ValidName(name, false) || (hasObject && !ValidName(object, true))) {
    *why = "a notification name or object that is not text";
    return false;
  }
  message->name.assign(name);
  message->object.reset();
  if (hasObject) {
    message->object.emplace(object);
  }
  const uint8_t* userInfo = data + kHeaderLength + nameLength + objectLength;
  message->userInfo.assign(userInfo, userInfo + userInfoLength);
  return true;
}

// On true with a non-null dictionary the caller owns a reference and must release it.
bool ReadUserInfo(const std::vector<uint8_t>& bytes, CFDictionaryRef* userInfo, std::string* why) {
  *userInfo = nullptr;
  if (bytes.empty()) {
    return true;
  }
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFPropertyListFormat format = 0;
  CFPropertyListRef list =
      CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format, nullptr);
  CFRelease(data);
  // The parser also accepts other property list formats, so the detected format is compared as
  // well as the root's type.
  if (list == nullptr || format != kCFPropertyListBinaryFormat_v1_0 ||
      CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    if (list != nullptr) {
      CFRelease(list);
    }
    *why = "a notification userInfo that is not a dictionary in the binary format";
    return false;
  }
  *userInfo = static_cast<CFDictionaryRef>(list);
  return true;
}

std::string FolderPath() { return quelt::FixedPath(kFolder); }

size_t SendToAll(const std::vector<uint8_t>& datagram) {
  Fd dir(OpenFolder(FolderPath()));
  std::string why;
  if (dir.get() < 0) {
    // A missing folder just means there is nobody to notify, so it is not reported as a drop.
    if (errno != ENOENT) {
      Complain("the notification folder cannot be opened");
    }
    return 0;
  }
  if (!TrustedFolder(dir.get(), &why)) {
    Complain(why);
    return 0;
  }
  size_t reached = 0;
  // One failing observer does not stop the others. Waits add up, though: three observers with full
  // queues can hold the caller for about 300 ms. A socket of this same process is not skipped.
  ForEachSocket(dir.get(), [&](const char*, int target, const struct stat&) {
    if (SendOne(target, datagram)) {
      ++reached;
    }
  });
  return reached;
}

// What the reader owns: the socket, the handler and the receive buffer. Freed by the source's
// cancel handler, after the last event handler has returned.
struct Receiver::State {
  int socket = -1;
  Handler handler;
  // One byte more than the largest valid datagram, so an oversized one shows up as a longer read
  // or as MSG_TRUNC. The buffer is reused between messages, which works because Drain runs on a
  // serial queue.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxDatagram + 1);

  ~State() {
    if (socket >= 0) {
      ::close(socket);
    }
  }

  // Takes every datagram waiting now.
  void Drain() {
    for (;;) {
      iovec io{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      // Rebuilt for each message, because recvmsg overwrites the control length and flags with its
      // results.
      msghdr header{};
      header.msg_iov = &io;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC keeps descriptors sent along from leaking into a program started by
      // another thread before they are closed below.
      const ssize_t got = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // drained (EAGAIN), or the socket went bad: the source stops calling then
      }
      const ucred* credentials = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
          credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          // Nobody may hand us descriptors: close whatever came.
          const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < n; ++i) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
          }
        }
      }
      // Tested after the control loop, so descriptors that arrived with a refused message have
      // already been closed. An empty datagram passes here and is refused by Decode as too short.
      if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
          static_cast<size_t>(got) > kMaxDatagram) {
        Complain("a notification message that is too large");
        continue;
      }
      if (credentials == nullptr) {
        Complain("a notification message without the sender's credentials");
        continue;
      }
      Message message;
      std::string why;
      if (!Decode(buffer.data(), static_cast<size_t>(got), &message, &why)) {
        Complain(why);
        continue;
      }
      Credentials poster{static_cast<UInt32>(credentials->uid),
                         static_cast<UInt32>(credentials->gid),
                         static_cast<SInt32>(credentials->pid)};
      // Runs on the receiver's queue, so a slow handler delays every later message. The userInfo
      // bytes are still unparsed at this point.
      handler(std::move(message), poster);
    }
  }
};

std::unique_ptr<Receiver> Receiver::Open(Handler handler, std::string* why) {
  const std::string folder = FolderPath();
  MakeFolder(folder);
  Fd dir(OpenFolder(folder));
  if (dir.get() < 0) {
    *why = "the notification folder " + folder + " cannot be opened: " + strerror(errno);
    return nullptr;
  }
  if (!TrustedFolder(dir.get(), why)) {
    return nullptr;
  }
  SweepStale(dir.get());

  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  // Credentials are switched on before bind, so no datagram can be queued before the kernel
  // attaches them.
  if (sock.get() < 0 || ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    *why = std::string("a notification socket cannot be made: ") + strerror(errno);
    return nullptr;
  }
  std::string name;
  // A name already taken leads to another try with a new number, up to eight times; other bind
  // errors end the loop. An empty `name` afterwards means nothing was bound.
  for (int attempt = 0; attempt < 8 && name.empty(); ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // Adding the attempt makes the fallback differ between tries even within the same
      // millisecond.
      random = static_cast<uint64_t>(NowMs()) * 0x9E3779B97F4A7C15ull + attempt;
    }
    char text[64];
    snprintf(text, sizeof text, "%s%d.%016llx", kSocketPrefix, static_cast<int>(::getpid()),
             static_cast<unsigned long long>(random));
    sockaddr_un address{};
    if (!AddressIn(dir.get(), text, &address)) {
      break;
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      name = text;
    } else if (errno != EADDRINUSE) {
      break;
    }
  }
  if (name.empty()) {
    *why = "a notification socket cannot be bound in " + folder + ": " + strerror(errno);
    return nullptr;
  }
  // Every user may post to it (the folder's sticky bit keeps others from replacing it).
  ::fchmodat(dir.get(), name.c_str(), 0666, 0);

  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  dispatch_queue_t queue = dispatch_queue_create(
      "com.kv7.CoreFoundation.distributedNotifications", DISPATCH_QUEUE_SERIAL);
  dispatch_source_t source = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(sock.get()), 0, queue);
  // Closing a bound Unix socket does not remove its file, so this exit unlinks it by hand; the
  // descriptor and state are freed by their owners.
  if (source == nullptr) {
    dispatch_release(queue);
    ::unlinkat(dir.get(), name.c_str(), 0);
    *why = "the notification socket cannot be watched";
    return nullptr;
  }
  // From here the state owns the socket and the cancel handler owns the state. The descriptor must
  // stay open until that handler runs, since the source watches it.
  state->socket = sock.release();
  State* raw = state.release();
  dispatch_source_set_event_handler(source, [raw] { raw->Drain(); });
  dispatch_source_set_cancel_handler(source, [raw] { delete raw; });

  std::unique_ptr<Receiver> receiver(new Receiver);
  receiver->m_path = folder + "/" + name;
  receiver->m_queue = queue;
  receiver->m_source = source;
  RememberForExit(receiver->m_path);
  // Sources are created suspended, so no event can arrive before both handlers are set and the
  // receiver is complete.
  dispatch_resume(source);
  return receiver;
}

// Unlinking first stops new senders from finding the socket. Cancelling does not wait, so a
// handler call may still be running when this returns, and whatever the handler uses must outlive
// it.
Receiver::~Receiver() {
  ::unlink(m_path.c_str());
  ForgetForExit(m_path);
  // The source lives until its cancel handler has run; queued blocks keep the queue alive.
  dispatch_source_cancel(m_source);
  dispatch_release(m_source);
  dispatch_release(m_queue);
}

}  // namespace cf::notify
