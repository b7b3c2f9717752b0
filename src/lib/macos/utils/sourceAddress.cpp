#include "macos/utils/sourceAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace telemetry {

namespace {

constexpr uint16_t kRoutePort = 29991;

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

quelt::expected<_NetIpv4Addr, TlmStatus> GetSourceAddressFromTarget(const _NetIpv4Addr* target) {
  if (target == nullptr) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRoutePort);
  std::memcpy(&remote.sin_addr, target->m_address.data(), target->m_address.size());
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return quelt::unexpected(TlmStatus::Disconnected);
  }
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return quelt::unexpected(TlmStatus::NotFound);
  }
  _NetIpv4Addr result;
  std::memcpy(result.m_address.data(), &local.sin_addr, result.m_address.size());
  return result;
}

quelt::expected<_NetIpv6Addr, TlmStatus> GetSourceAddressFromTarget(const _NetIpv6Addr* target) {
  if (target == nullptr) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  Socket socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(kRoutePort);
  std::memcpy(&remote.sin6_addr, target->m_address.data(), target->m_address.size());
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return quelt::unexpected(TlmStatus::Disconnected);
  }
  sockaddr_in6 local{};
  socklen_t length = sizeof(local);
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin6_family != AF_INET6) {
    return quelt::unexpected(TlmStatus::NotFound);
  }
  _NetIpv6Addr result;
  std::memcpy(result.m_address.data(), &local.sin6_addr, result.m_address.size());
  return result;
}

}  // namespace telemetry
