/*
 * Reads the machine's Wi-Fi stations by lending the nl80211 reader a socket. MachineStations opens
 * a generic netlink socket, hands ReadStations a callback that sends one request and gathers its
 * datagrams, and closes the socket once the reading is over. The protocol is left to the nl80211
 * functions, which build the requests and decide when an answer has ended. A failure comes out as
 * an empty list.
 */
#include "machineWifi.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace platform::corewlan::detail {

namespace {

// One request's whole answer from the kernel; none on a failure, a wait beyond kAnswerWait or an
// answer beyond the bound.
std::optional<std::string> Exchange(int fd, const std::string& request, uint32_t seq, bool dump) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  std::string datagram(64 * 1024, '\0');
  // One deadline covers the whole answer, so a stream of datagrams that does not end it cannot
  // extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    sockaddr_nl from{};
    socklen_t fromSize = sizeof(from);
    // MSG_TRUNC makes recvfrom return the datagram's real length even when the buffer is smaller,
    // which is how the check below notices a cut one.
    const ssize_t got = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (static_cast<size_t>(got) > datagram.size()) {
      return std::nullopt;  // cut: the answer cannot be read whole
    }
    if (from.nl_pid != 0) {
      continue;  // only the kernel answers
    }
    const std::string_view received(datagram.data(), static_cast<size_t>(got));
    if (answer.size() + received.size() > nl80211::kMaxAnswerBytes) {
      return std::nullopt;
    }
    answer.append(received);
    if (nl80211::EndsAnswer(received, seq, dump)) {
      return answer;
    }
  }
}

std::atomic<bool> g_toldNoSocket{false};

}  // namespace

std::vector<nl80211::StationFacts> MachineStations() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) {
    // exchange returns the old value, so one caller alone prints, even when several threads fail
    // together.
    if (!g_toldNoSocket.exchange(true)) {
      fprintf(stderr, "CoreWLAN: the kernel's Wi-Fi interface cannot be asked (%s)\n",
              strerror(errno));
      fflush(stderr);
    }
    return {};
  }
  uint32_t seq = static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // ReadStations runs its exchanges before it returns, so the captured descriptor is open for each
  // of them and can be closed right after.
  const std::optional<std::vector<nl80211::StationFacts>> stations = nl80211::ReadStations(
      [fd](const std::string& request, uint32_t number, bool dump) {
        return Exchange(fd, request, number, dump);
      },
      seq);
  ::close(fd);
  return stations.value_or(std::vector<nl80211::StationFacts>{});
}

}  // namespace platform::corewlan::detail
