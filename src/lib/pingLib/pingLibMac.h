// The ping task over the system's ICMP sockets, one class per address family.
//
// A task opens its socket when it is made (see "pingLib/icmpSocket.h" for which kind) and keeps
// it until it goes. The echo identifier is the descriptor plus the process id, truncated to 16
// bits, on a raw socket, and the one the kernel bound on a datagram socket. Each probe is keyed
// by its run and its number, so a reply, an error, a send failure and a timeout of one probe
// are counted once, for that probe only, and the completion is taken under the mutex and called
// once. See "pingLib/pingTask.h" for the rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "pingLib/icmpEcho.h"
#include "pingLib/icmpSocket.h"
#include "pingLib/pingTask.h"
#include "task/taskExecutor.h"
#include "utils/netAddr.h"

namespace telemetry::macos {

class PingTaskMac : public PingTask, public std::enable_shared_from_this<PingTaskMac> {
 public:
  ~PingTaskMac() override;

  void Perform(PingCallback completion) override;
  void Cancel() override;

  uint16_t GetIdentifier() const { return m_identifier; }
  static uint16_t Checksum(const uint8_t* data, int32_t length);

 protected:
  PingTaskMac(bool ipv6, uint32_t repeatCount, std::chrono::milliseconds timeout,
              std::vector<uint8_t> payload, icmp::SocketKind kind);

  // Under the mutex: stores the local address that reaches the target.
  virtual void InitSourceAddress() = 0;
  // Sends one request; false (with errno) when it did not go out.
  virtual bool SendIcmpEchoRequest(const std::vector<uint8_t>& message, uint16_t sequence) = 0;
  // Classifies one received datagram (or queued error) for `probe`.
  virtual icmp::ReplyClass ParseIcmpEchoReply(const icmp::Received& received, const uint8_t* data,
                                              const icmp::EchoProbe& probe) = 0;
  virtual PingTaskErrorCode ReplyTypeToPingTaskErrorCode(uint8_t type) const = 0;
  virtual const char* Family() const = 0;  // "PingTaskIpv4" or "PingTaskIpv6"

  const bool m_ipv6;
  int m_fd = -1;
  bool m_raw = false;
  uint16_t m_identifier = 0;

 private:
  void InitTasksIfNeeded();
  void SendProbe(uint64_t run, uint32_t probe);
  void HandleWaitTaskCallback();
  void HandleTimerTaskCallback();
  void HandleIcmpEchoReply(PingProbeResult result, uint64_t run, uint32_t probe);
  void TriggerCallbackWithCalculatedMetrics(uint64_t run);

  uint64_t m_run = 0;
  std::chrono::steady_clock::time_point m_sendTime;
  bool m_tasksMade = false;
  quelt::task::WaitTask m_waitTask;
  quelt::task::TimerTask m_timerTask;
  std::vector<uint8_t> m_buffer;  // used by the reply handler only
};

class PingTaskMacIpv4 : public PingTaskMac {
 public:
  PingTaskMacIpv4(const _NetIpv4Addr& target, uint32_t repeatCount,
                  std::chrono::milliseconds timeout, std::vector<uint8_t> payload,
                  icmp::SocketKind kind = icmp::SocketKind::ByUser);

 protected:
  void InitSourceAddress() override;
  bool SendIcmpEchoRequest(const std::vector<uint8_t>& message, uint16_t sequence) override;
  icmp::ReplyClass ParseIcmpEchoReply(const icmp::Received& received, const uint8_t* data,
                                      const icmp::EchoProbe& probe) override;
  PingTaskErrorCode ReplyTypeToPingTaskErrorCode(uint8_t type) const override;
  const char* Family() const override { return "PingTaskIpv4"; }

 private:
  const _NetIpv4Addr m_target;
};

class PingTaskMacIpv6 : public PingTaskMac {
 public:
  PingTaskMacIpv6(const _NetIpv6Addr& target, uint32_t repeatCount,
                  std::chrono::milliseconds timeout, std::vector<uint8_t> payload,
                  icmp::SocketKind kind = icmp::SocketKind::ByUser);

 protected:
  void InitSourceAddress() override;
  bool SendIcmpEchoRequest(const std::vector<uint8_t>& message, uint16_t sequence) override;
  icmp::ReplyClass ParseIcmpEchoReply(const icmp::Received& received, const uint8_t* data,
                                      const icmp::EchoProbe& probe) override;
  PingTaskErrorCode ReplyTypeToPingTaskErrorCode(uint8_t type) const override;
  const char* Family() const override { return "PingTaskIpv6"; }

 private:
  const _NetIpv6Addr m_target;
};

}  // namespace telemetry::macos
