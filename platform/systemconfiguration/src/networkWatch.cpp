// The watch of the network keys: one thread for the process that hears the kernel's link and
// address messages on a routing socket and, after each burst, compares the network keys with
// the values it saw last and tells the stores of the keys that changed.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "networkState.h"
#include "routeMessages.h"
#include "store.h"

namespace platform::systemconfiguration {

namespace {

constexpr size_t kDatagramBytes = 64 * 1024;
constexpr int kReceiveBufferBytes = 1 << 20;

class NetworkWatch {
 public:
  static NetworkWatch& Get() {
    static NetworkWatch* watch = new NetworkWatch();
    return *watch;
  }

  void Start() {
    std::call_once(m_started, [this] {
      m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      if (m_socket >= 0) {
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof(kReceiveBufferBytes));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
          ::close(m_socket);
          m_socket = -1;
        }
      }
      {
        // The values to compare with, read after the socket listens so that no change falls
        // between the two.
        std::lock_guard lock(m_mutex);
        m_last = ReadNetworkValues();
        m_running = true;
      }
      if (m_socket >= 0) {
        std::thread([this] { Run(); }).detach();
      }
    });
  }

  // Reads the keys again and tells of those that changed; nothing before Start.
  void Recheck() {
    std::lock_guard lock(m_mutex);
    if (!m_running) {
      return;
    }
    NetworkValues now = ReadNetworkValues();
    std::vector<std::string> changed = ChangedKeys(m_last, now);
    m_last = std::move(now);
    if (!changed.empty()) {
      NotifyChanged(changed);
    }
  }

 private:
  void Run() {
    std::vector<char> buffer(kDatagramBytes);
    for (;;) {
      pollfd p{m_socket, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        continue;
      }
      // Everything queued now is one burst: one comparison after it.
      bool relevant = false;
      for (;;) {
        const ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
          if (errno == ENOBUFS) {
            relevant = true;  // messages were lost: compare anyway
            continue;
          }
          if (errno == EINTR) {
            continue;
          }
          break;
        }
        const RouteMessages messages = ReadRouteMessages(buffer.data(), static_cast<size_t>(got));
        for (const RouteMessage& message : messages.messages) {
          relevant = relevant || message.kind != RouteMessage::Kind::other;
        }
      }
      if (relevant) {
        Recheck();
      }
    }
  }

  std::once_flag m_started;
  int m_socket = -1;
  std::mutex m_mutex;
  bool m_running = false;  // under m_mutex
  NetworkValues m_last;    // under m_mutex
};

}  // namespace

void StartNetworkWatch() {
  NetworkWatch::Get().Start();
}

void RecheckNetwork() {
  NetworkWatch::Get().Recheck();
}

}  // namespace platform::systemconfiguration
