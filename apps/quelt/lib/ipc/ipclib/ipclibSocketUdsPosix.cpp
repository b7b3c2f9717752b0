/*
 * Supplies the non-blocking socket calls of links and handshakes, and decides whether an
 * endpoint's socket path may be bound or connected to. The calls go through a table of function
 * pointers that a test can replace. Binding works down the path from grandparent to folder to
 * socket node and stops at the first check that fails, reporting a status, a platform error and a
 * reason together. The client's check looks at the folder alone and gives no reason code.
 */
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/accounts.h"
#include "base/fixedPath.h"

namespace quelt::ipc {

namespace {

ssize_t systemRecv(int fd, void* buffer, size_t size) {
  return ::recv(fd, buffer, size, MSG_DONTWAIT);
}

ssize_t systemSendmsg(int fd, const struct msghdr* message) {
  return ::sendmsg(fd, message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int systemPeerCredentials(int fd, PeerCredentials& creds) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return -1;
  }
  // The kernel writes back the length it filled in. errno is set by hand because
  // getPeerCredentials reads it after any failure.
  if (len != sizeof(cred)) {
    errno = EINVAL;
    return -1;
  }
  creds.pid = cred.pid;
  creds.uid = cred.uid;
  creds.gid = cred.gid;
  return 0;
}

constexpr SocketIo kSystemIo{systemRecv, systemSendmsg, systemPeerCredentials};
// Never null, so the callers below use it unchecked. Relaxed loads are enough because the table is
// replaced only before any link exists.
std::atomic<const SocketIo*> s_io{&kSystemIo};

}  // namespace

ssize_t socketRecv(int fd, void* buffer, size_t size) {
  return s_io.load(std::memory_order_relaxed)->recv(fd, buffer, size);
}

ssize_t socketSendmsg(int fd, const struct msghdr* message) {
  return s_io.load(std::memory_order_relaxed)->sendmsg(fd, message);
}

ssize_t socketSend(int fd, const void* buffer, size_t size) {
  struct iovec iov;
  // iovec has no const form; sendmsg only reads the bytes.
  iov.iov_base = const_cast<void*>(buffer);
  iov.iov_len = size;
  struct msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  return socketSendmsg(fd, &message);
}

void setSocketIoForTesting(const SocketIo* io) {
  s_io.store(io ? io : &kSystemIo);
}

std::string guidToString(const _GUID& g) {
  // 36 characters and the terminator take 37 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof(text),
                "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string endpointSocketPath(const _GUID& guid) {
  return quelt::FixedPath("/var/tmp/tvn-ipclib-" + guidToString(guid) + "/socket");
}

// EAGAIN and EINTR have no case and come out as Unexpected, so a caller that wants to wait or
// retry must look at errno before it maps it.
TvIpcStatusCode posixStatusToIpcStatus(int e) {
  switch (e) {
    case 0:
      return TvIpcStatusCode::Success;
    case EPERM:
    case EACCES:
    case EROFS:
    case ECONNREFUSED:
      return TvIpcStatusCode::AccessDenied;
    case ENOENT:
    case ESRCH:
    case ENXIO:
      return TvIpcStatusCode::NotFound;
    case E2BIG:
    case EINVAL:
      return TvIpcStatusCode::InvalidParam;
    case ENOMEM:
      return TvIpcStatusCode::OutOfMemory;
    case EEXIST:
      return TvIpcStatusCode::AlreadyExists;
    case EPIPE:
      return TvIpcStatusCode::Abort;
    case EMSGSIZE:
    case ENOBUFS:
      return TvIpcStatusCode::BufferTooSmall;
    case EPROTOTYPE:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EPROTO:
      return TvIpcStatusCode::ProtocolError;
    case ETIMEDOUT:
      return TvIpcStatusCode::TimedOut;
    case ENOSYS:
      return TvIpcStatusCode::FunctionNotFound;
    default:
      return TvIpcStatusCode::Unexpected;
  }
}

// F_SETFL replaces the whole set of status flags instead of adding to it, so a flag such as
// O_APPEND set earlier is lost.
void configureUnixSocket(int fd) {
  (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  struct linger lin;
  lin.l_onoff = 1;
  lin.l_linger = 2;
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
}

TvIpcStatusCode getPeerCredentials(int fd, PeerCredentials& creds, uint32_t& platformError) {
  if (s_io.load(std::memory_order_relaxed)->peerCredentials(fd, creds) != 0) {
    platformError = static_cast<uint32_t>(errno);
    return TvIpcStatusCode::Unexpected;
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode lookupUserName(uid_t uid, std::string& name) {
  const auto account = quelt::AccountOfUid(uid);
  if (!account || !*account) {
    return TvIpcStatusCode::Unexpected;
  }
  name = std::move((*account)->name);
  return TvIpcStatusCode::Success;
}

namespace {

// A refusal by the checks here has no errno of its own; EINVAL fills that place, and `refusal`
// tells which check it was.
TvIpcStatusCode refuse(uint32_t& platformError, BindRefusal& refusal, BindRefusal why) {
  platformError = EINVAL;
  refusal = why;
  return TvIpcStatusCode::Unexpected;
}

TvIpcStatusCode systemFailure(uint32_t& platformError, BindRefusal& refusal) {
  // Saved first, before another call can overwrite errno; it must therefore follow the failed call
  // directly.
  const int e = errno;
  platformError = static_cast<uint32_t>(e);
  refusal = BindRefusal::SystemError;
  return posixStatusToIpcStatus(e);
}

bool parentOf(const std::string& path, std::string& parent) {
  // "/var/tmp/x/socket" gives "/var/tmp/x", and that gives "/var/tmp". A path whose only slash is
  // the leading one is refused, so the root folder never counts as a parent.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return false;
  }
  parent = path.substr(0, slash);
  return true;
}

}  // namespace

TvIpcStatusCode safeBindUnixDomainSocket(int fd, const std::string& path, uint32_t& platformError,
                                         BindRefusal& refusal) {
  platformError = 0;
  refusal = BindRefusal::Ok;
  struct sockaddr_un addr;
  // At equal length there would be no room for the terminating zero: a sun_path of 108 bytes takes
  // paths of up to 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    return refuse(platformError, refusal, BindRefusal::PathTooLong);
  }
  std::string parent;
  std::string grandparent;
  // Two folder levels are required above the node, since both are checked: "/tmp/socket" fails
  // because "/tmp" yields no parent.
  if (path.empty() || !parentOf(path, parent) || !parentOf(parent, grandparent)) {
    return refuse(platformError, refusal, BindRefusal::PathMalformed);
  }
  const uid_t self = ::geteuid();

  // The grandparent may be reached through a symbolic link (/var/tmp is one on
  // some systems), so it is followed; it must keep others from renaming our
  // folder: sticky, and owned by root or by us.
  struct stat st;
  if (::stat(grandparent.c_str(), &st) != 0) {
    return systemFailure(platformError, refusal);
  }
  // In a sticky folder only the owner of an entry, the folder's owner or root may rename or remove
  // that entry. Without this, the folder checked below could be exchanged before the bind.
  if ((st.st_mode & S_ISVTX) == 0 || (st.st_uid != 0 && st.st_uid != self)) {
    return refuse(platformError, refusal, BindRefusal::GrandparentUnsafe);
  }

  // The mode is set explicitly after a creation: the file-creation mask is
  // process-wide and is left alone.
  if (::mkdir(parent.c_str(), 0755) == 0) {
    (void)::chmod(parent.c_str(), 0755);
  } else if (errno != EEXIST) {
    return systemFailure(platformError, refusal);
  }
  // Runs for a folder just made as well as for one that was there. lstat does not follow a link,
  // so a link in the folder's place shows up as a link and fails the directory check.
  if (::lstat(parent.c_str(), &st) != 0) {
    return systemFailure(platformError, refusal);
  }
  if (st.st_uid != self) {
    return refuse(platformError, refusal, BindRefusal::ParentNotOwned);
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse(platformError, refusal, BindRefusal::ParentNotDirectory);
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02755 is refused as well as 0775. A
  // chmod that failed above is also caught here.
  if ((st.st_mode & 07777) != 0755) {
    return refuse(platformError, refusal, BindRefusal::ParentWrongMode);
  }

  // A stale socket of ours is replaced; a node someone else made is not ours
  // to remove.
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != self) {
      return refuse(platformError, refusal, BindRefusal::NodeNotOwned);
    }
    // ENOENT means that the node went away after the lstat, which is the result wanted. A node
    // left in place would make bind fail with EADDRINUSE, which maps to ProtocolError.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return systemFailure(platformError, refusal);
    }
  }

  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The added 1 counts the terminating zero, which the memset has already put behind the copied
  // path.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), len) != 0) {
    return systemFailure(platformError, refusal);
  }
  // Every user may connect; a peer's rights are checked from its credentials.
  if (::chmod(path.c_str(), 0777) != 0) {
    return systemFailure(platformError, refusal);
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode checkEndpointFolder(const std::string& socketPath, uint32_t& platformError) {
  std::string parent;
  if (!parentOf(socketPath, parent)) {
    platformError = EINVAL;
    return TvIpcStatusCode::InvalidParam;
  }
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0) {
    platformError = static_cast<uint32_t>(errno);
    return posixStatusToIpcStatus(errno);
  }
  const uid_t self = ::geteuid();
  // Looser than the server's own check: root may own the folder, and any mode without write access
  // for group or others will do, so 0755 and 0700 pass and 0775 does not.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != self) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    platformError = EACCES;
    return TvIpcStatusCode::AccessDenied;
  }
  return TvIpcStatusCode::Success;
}

}  // namespace quelt::ipc
