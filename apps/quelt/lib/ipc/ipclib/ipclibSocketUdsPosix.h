// Unix-domain socket helpers shared by the socket link, the handshake, the
// socket listener and the socket connector.
//
// Endpoint sockets live at "/var/tmp/tvn-ipclib-<GUID>/socket" (through
// quelt::FixedPath, so TLM_ROOT relocates them). /var/tmp is writable by
// everyone, so the folder is checked before it is trusted:
//  - the server (safeBindUnixDomainSocket) binds only inside a folder it owns,
//    that is a real directory (not a link) with mode 0755, under a sticky
//    grandparent owned by root or by itself; it never touches the process's
//    file-creation mask: it binds, then sets the socket node's mode;
//  - a client (checkEndpointFolder) connects only when the folder is a real
//    directory owned by root or by its own user and writable by nobody else.
//
// System errors map to status codes by their symbolic names; every error not
// listed is Unexpected.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/uniqueAny.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

// A socket descriptor shared by its owners (handshake, link, connector); the
// last one closes it.
using SocketStorage =
    quelt::unique_storage<quelt::unique_storage_policy<int, decltype(&::close), ::close, int, -1>>;
using UniqueSocket = quelt::unique_any_t<SocketStorage>;
using SharedSocket = quelt::shared_any_t<SocketStorage>;

// "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX": 36 characters.
std::string guidToString(const _GUID& guid);

// The endpoint's socket path as this process must use it.
std::string endpointSocketPath(const _GUID& guid);

TvIpcStatusCode posixStatusToIpcStatus(int errorNumber);

// Non-blocking, linger 2 s. Writes use MSG_NOSIGNAL instead of a socket option
// against SIGPIPE. Results are not checked.
void configureUnixSocket(int fd);

// The system calls through which links and handshakes move a connection's bytes, always
// without waiting: recv(fd, buffer, size, MSG_DONTWAIT) and sendmsg(fd, message, MSG_NOSIGNAL |
// MSG_DONTWAIT), with their results and errno, and the peer's credentials (getsockopt
// SO_PEERCRED, 0 or -1 with errno). A fuzz target, which has no peer, gives the received bytes
// itself, takes what is sent and names the peer (setSocketIoForTesting, before any link exists;
// nullptr restores the system's calls).
struct PeerCredentials;
struct SocketIo {
  ssize_t (*recv)(int fd, void* buffer, size_t size);
  ssize_t (*sendmsg)(int fd, const struct msghdr* message);
  int (*peerCredentials)(int fd, PeerCredentials& creds);
};
ssize_t socketRecv(int fd, void* buffer, size_t size);
ssize_t socketSendmsg(int fd, const struct msghdr* message);
// One buffer through socketSendmsg.
ssize_t socketSend(int fd, const void* buffer, size_t size);
void setSocketIoForTesting(const SocketIo* io);

// The peer's credentials, as the kernel recorded them at connect time.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
// Success, or Unexpected with platformError set.
TvIpcStatusCode getPeerCredentials(int fd, PeerCredentials& creds, uint32_t& platformError);

// The account name of `uid`: Success; Unexpected when there is no entry;
// OutOfMemory when the work buffer cannot be had.
TvIpcStatusCode lookupUserName(uid_t uid, std::string& name);

// Why a bind was refused (for the caller's trace), Ok when it was not.
enum class BindRefusal {
  Ok,
  PathTooLong,
  PathMalformed,
  GrandparentUnsafe,  // not sticky, or owned by someone other than root or us
  ParentNotOwned,
  ParentNotDirectory,
  ParentWrongMode,
  NodeNotOwned,  // something we do not own sits at the socket path
  SystemError,   // stat, mkdir, lstat, unlink or bind failed
};

// Binds `fd` to `path` after the folder checks above. Success, or the mapped
// system error, or Unexpected with platformError EINVAL for a refused folder.
TvIpcStatusCode safeBindUnixDomainSocket(int fd, const std::string& path, uint32_t& platformError,
                                         BindRefusal& refusal);

// The client's check of the endpoint folder before it connects: Success;
// NotFound when it is missing; AccessDenied when it is not to be trusted.
TvIpcStatusCode checkEndpointFolder(const std::string& socketPath, uint32_t& platformError);

}  // namespace quelt::ipc
