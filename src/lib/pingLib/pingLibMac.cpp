/*
 * Runs a series of echo probes one after another over one socket and reports their statistics to a
 * completion. Perform starts a run and sends probe 0; after that the read handler, the timer
 * handler or a failed send ends the current probe through HandleIcmpEchoReply, which sends the
 * next one or finishes the run. The mutex guards the state, the run number and the count of
 * completed probes, and it is released around socket calls and completions. Work done without it
 * carries the run and probe it began with, and its outcome is dropped if either has moved on. The
 * IPv4 and IPv6 classes supply the addressing, the parsing and the error mapping.
 */
#include "pingLib/pingLibMac.h"

#include <dispatch/dispatch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/weakMethod.h"
#include "macos/utils/sourceAddress.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> PingLibDiag::s_logger =
    quelt::log::CreateLogger("telemetry::PingLib");

std::shared_ptr<PingTask> PingTaskFactory::CreateInstance(const _NetIpv4Addr& target,
                                                          uint32_t repeatCount,
                                                          std::chrono::milliseconds timeout,
                                                          std::vector<uint8_t> payload) {
  return std::make_shared<macos::PingTaskMacIpv4>(target, repeatCount, timeout, std::move(payload));
}

std::shared_ptr<PingTask> PingTaskFactory::CreateInstance(const _NetIpv6Addr& target,
                                                          uint32_t repeatCount,
                                                          std::chrono::milliseconds timeout,
                                                          std::vector<uint8_t> payload) {
  return std::make_shared<macos::PingTaskMacIpv6>(target, repeatCount, timeout, std::move(payload));
}

}  // namespace telemetry

namespace telemetry::macos {

namespace {

const auto& Log() {
  return PingLibDiag::s_logger;
}

// Datagrams read in one wake-up before the wait is armed again, so that a flood of other
// programs' ICMP cannot hold a worker.
constexpr int kReadsPerWakeUp = 64;
// The largest total length an IPv4 packet can state, so a raw datagram fits whole with its header.
constexpr size_t kReceiveBufferSize = 65535;

}  // namespace

// When the socket cannot be opened, the constructor returns before the state becomes Ready, so
// Perform refuses and no handler is ever made for the missing descriptor.
PingTaskMac::PingTaskMac(bool ipv6, uint32_t repeatCount, std::chrono::milliseconds timeout,
                         std::vector<uint8_t> payload, icmp::SocketKind kind)
    : PingTask(repeatCount, timeout, std::move(payload)), m_ipv6(ipv6) {
  const icmp::OpenedSocket opened = icmp::OpenIcmpSocket(ipv6, kind);
  if (opened.fd < 0) {
    QUELT_LOG_ERROR(Log(), "{} failed to open its socket, error {}.",
                    ipv6 ? "PingTaskIpv6" : "PingTaskIpv4", errno);
    return;
  }
  m_fd = opened.fd;
  m_raw = opened.raw;
  if (m_raw) {
    // The cast keeps the low 16 bits: descriptor 7 and process id 70000 add up to 70007, which
    // becomes 4471. Tasks of one process that are alive together hold different descriptors, which
    // keeps their identifiers apart.
    m_identifier = static_cast<uint16_t>(m_fd + ::getpid());
  } else if (std::optional<uint16_t> bound = icmp::KernelIdentifier(m_fd, ipv6)) {
    // Replies carry the kernel's number, so matching against one of our own would reject them.
    m_identifier = *bound;
  }
  m_state = PingTaskState::Ready;
  QUELT_LOG_DEBUG(Log(), "PingTask inited with ident {}.", m_identifier);
}

PingTaskMac::~PingTaskMac() {
  // The handlers go before the descriptor they wait on.
  m_waitTask = quelt::task::WaitTask();
  m_timerTask = quelt::task::TimerTask();
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

// A negative length is taken as zero, since the cast would otherwise turn it into a huge size.
uint16_t PingTaskMac::Checksum(const uint8_t* data, int32_t length) {
  return icmp::Checksum(data, length > 0 ? static_cast<size_t>(length) : 0);
}

// Called by Perform under the mutex, on the first run only. It cannot move into the constructor,
// because a weak reference to this object exists only once a shared_ptr owns it.
void PingTaskMac::InitTasksIfNeeded() {
  if (m_tasksMade) {
    return;
  }
  const std::shared_ptr<quelt::task::TaskExecutor> executor = TlmTask::GetExecutor();
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(m_fd), 0,
                             executor->GetWaitTaskDispatchQueue());
  m_waitTask = quelt::task::WaitTask(executor->CreateWaitTaskContext(
      source, quelt::WeakMethod(this, &PingTaskMac::HandleWaitTaskCallback)));
  QUELT_LOG_DEBUG(Log(), "PingTask id {} inited wait task.", m_identifier);
  m_timerTask = quelt::task::TimerTask(executor->CreateTimerTaskContext(
      quelt::WeakMethod(this, &PingTaskMac::HandleTimerTaskCallback)));
  QUELT_LOG_DEBUG(Log(), "PingTask id {} inited timer task.", m_identifier);
  // Sized once, before SendProbe first starts the wait, so the read handler never sees an empty
  // buffer or one that moves.
  m_buffer.resize(kReceiveBufferSize);
  m_tasksMade = true;
}

// Runs do not queue up: a task that is not Ready answers with an error on the caller's thread,
// before Perform returns, and a run in progress is left untouched.
void PingTaskMac::Perform(PingCallback completion) {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Ready) {
    const PingTaskErrorCode code = m_state == PingTaskState::Running ? PingTaskErrorCode::InProgress
                                   : m_state == PingTaskState::NotInitialized
                                       ? PingTaskErrorCode::NotInitialized
                                       : PingTaskErrorCode::OtherFailure;
    // The completion is called without the mutex, so it may call back into this task.
    lock.unlock();
    if (completion) {
      completion(quelt::unexpected(code));
    }
    return;
  }
  QUELT_LOG_DEBUG(Log(), "PingTask id {} start to perform.", m_identifier);
  InitTasksIfNeeded();
  m_state = PingTaskState::Running;
  m_completion = std::move(completion);
  m_probesCompleted = 0;
  // The new number makes anything still held by a handler of an earlier run stale, since the
  // handlers' results are compared with m_run.
  const uint64_t run = ++m_run;
  // A run reports its own probes; the source address of an earlier run stays.
  m_statistics.m_results.clear();
  InitSourceAddress();
  // SendProbe takes the mutex itself, so it has to be released first.
  lock.unlock();
  SendProbe(run, 0);
}

// Sends one probe, if it is still the one due. Between the caller's unlock and this lock a Cancel,
// even followed by a new Perform, can slip in, and the check then keeps the old run from sending.
void PingTaskMac::SendProbe(uint64_t run, uint32_t probe) {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running || m_run != run || m_probesCompleted != probe) {
    return;
  }
  QUELT_LOG_TRACE(Log(), "PingTask id {} start to send probe.", m_identifier);
  // The send time comes first, so the timer never fires before the timeout has passed.
  m_sendTime = std::chrono::steady_clock::now();
  // Both waits are armed before the request goes out, so a reply that arrives at once, as over
  // loopback, finds the handler ready.
  m_waitTask.Start();
  m_timerTask.Start(std::chrono::nanoseconds(m_timeout).count(), 0);
  // The sequence number wraps: probe 65536 is sent as sequence 0 again. Staleness is therefore
  // judged by the full probe number, not by this one.
  const uint16_t sequence = static_cast<uint16_t>(probe);
  const std::vector<uint8_t> message =
      icmp::BuildIcmpEchoRequest(m_ipv6, {m_identifier, sequence}, m_payload);
  lock.unlock();
  // Sent without the mutex, so the timeout may end this probe before the call returns. A late
  // SendFailed then carries an old probe number and is ignored.
  if (!SendIcmpEchoRequest(message, sequence)) {
    QUELT_LOG_ERROR(Log(), "{} failed to send msg {}.", Family(), errno);
    HandleIcmpEchoReply(quelt::unexpected(PingTaskErrorCode::SendFailed), run, probe);
  }
}

// Reads what is queued until something settles the current probe. Run, probe and send time are
// copied under the mutex first, so all that is read in this wake-up is judged against the same
// probe even if it ends meanwhile.
void PingTaskMac::HandleWaitTaskCallback() {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running) {
    return;
  }
  QUELT_LOG_TRACE(Log(), "PingTask id {} get reply.", m_identifier);
  const uint64_t run = m_run;
  const uint32_t probe = m_probesCompleted;
  const std::chrono::steady_clock::time_point sent = m_sendTime;
  const icmp::EchoProbe expected{m_identifier, static_cast<uint16_t>(probe)};
  lock.unlock();

  for (int read = 0; read < kReadsPerWakeUp; ++read) {
    const icmp::Received received =
        icmp::ReceiveIcmp(m_fd, m_ipv6, m_buffer.data(), m_buffer.size());
    if (received.kind == icmp::Received::Kind::Nothing) {
      break;
    }
    if (received.kind == icmp::Received::Kind::Failed) {
      // A receive failure ends this probe only; the run goes on with the next one.
      QUELT_LOG_ERROR(Log(), "{} failed to receive msg with error {}.", Family(), received.error);
      HandleIcmpEchoReply(quelt::unexpected(PingTaskErrorCode::ReceiveFailed), run, probe);
      return;
    }
    const icmp::ReplyClass reply = ParseIcmpEchoReply(received, m_buffer.data(), expected);
    // Other programs' traffic and late replies to earlier probes end up here. They are skipped
    // without touching the wait or the timer, so they cannot lengthen the probe.
    if (reply.kind == icmp::ReplyKind::NotOurs) {
      QUELT_LOG_TRACE(Log(),
                      "PingTask id {} ignore the reply with not equal identifer or sequence.",
                      m_identifier);
      continue;
    }
    if (reply.kind == icmp::ReplyKind::Error) {
      QUELT_LOG_ERROR(Log(), "{} received invalid type {}.", Family(), reply.type);
      HandleIcmpEchoReply(quelt::unexpected(ReplyTypeToPingTaskErrorCode(reply.type)), run, probe);
      return;
    }
    // Measured from the copied send time, since m_sendTime may already belong to the next probe.
    // The steady clock keeps changes of the system time out of the result.
    const auto roundTrip =
        std::chrono::duration_cast<PingDuration>(std::chrono::steady_clock::now() - sent);
    QUELT_LOG_TRACE(Log(), "{} get response with duration {}", Family(), roundTrip.count());
    HandleIcmpEchoReply(roundTrip, run, probe);
    return;
  }
  // Nothing of ours yet: wait on, unless the probe has ended meanwhile.
  lock.lock();
  // Also reached when the read limit is used up with items still queued. If the probe has ended,
  // the wait is left alone, because it is now stopped or was armed by the next probe.
  if (m_state == PingTaskState::Running && m_run == run && m_probesCompleted == probe) {
    m_waitTask.Start();
  }
}

void PingTaskMac::HandleTimerTaskCallback() {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running) {
    return;
  }
  // A fire that was on its way when the probe ended belongs to that probe, not to the one that
  // is out now: the current probe's own deadline is kept.
  const auto remaining = m_sendTime + m_timeout - std::chrono::steady_clock::now();
  // With a timeout of 400 ms, a stale fire 10 ms after the current probe was sent finds 390 ms
  // remaining and arms the timer for just that long.
  if (remaining > std::chrono::nanoseconds::zero()) {
    m_timerTask.Start(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count(), 0);
    return;
  }
  QUELT_LOG_TRACE(Log(), "PingTask id {} timeout.", m_identifier);
  const uint64_t run = m_run;
  const uint32_t probe = m_probesCompleted;
  lock.unlock();
  HandleIcmpEchoReply(quelt::unexpected(PingTaskErrorCode::ReplyTimeout), run, probe);
}

// The one place where a probe ends. Reply, error, timeout and failed send may race to it; the
// first to get the mutex advances m_probesCompleted, and the others then fail the comparison. This
// keeps one result per probe, in the order of sending.
void PingTaskMac::HandleIcmpEchoReply(PingProbeResult result, uint64_t run, uint32_t probe) {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running || m_run != run || m_probesCompleted != probe) {
    return;
  }
  ++m_probesCompleted;
  m_statistics.m_results.push_back(result);
  m_waitTask.Stop();
  m_timerTask.Stop();
  // With a repeat count of 2, the first result gives 1 < 2 and probe 1 is sent; the second gives 2
  // < 2, which is false, and the run finishes.
  const bool more = m_probesCompleted < m_repeatCount;
  const uint32_t next = m_probesCompleted;
  lock.unlock();
  if (more) {
    SendProbe(run, next);
  } else {
    TriggerCallbackWithCalculatedMetrics(run);
  }
}

// The run is checked again because a Cancel may have come in after the last probe released the
// mutex. That Cancel has already taken the completion and reported.
void PingTaskMac::TriggerCallbackWithCalculatedMetrics(uint64_t run) {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running || m_run != run) {
    return;
  }
  m_statistics.CalculateMetrics();
  // Moved out and then cleared, since a moved-from callback has no guaranteed value.
  PingCallback completion = std::move(m_completion);
  m_completion = nullptr;
  // The completion gets its own copy. Once the state is Ready and the mutex is free, a new Perform
  // may clear m_statistics.
  PingStatisticData statistics = m_statistics;
  m_state = PingTaskState::Ready;
  m_probesCompleted = 0;
  QUELT_LOG_TRACE(Log(), "PingTask id {} triggered callback.", m_identifier);
  lock.unlock();
  if (completion) {
    completion(std::move(statistics));
  }
}

// Ends the run at once and reports Cancelled on the calling thread; without a run it does nothing.
// Results already collected are not passed on.
void PingTaskMac::Cancel() {
  std::unique_lock lock(m_mutex);
  if (m_state != PingTaskState::Running) {
    return;
  }
  m_waitTask.Stop();
  m_timerTask.Stop();
  PingCallback completion = std::move(m_completion);
  m_completion = nullptr;
  m_state = PingTaskState::Ready;
  m_probesCompleted = 0;
  ++m_run;  // whatever a handler still holds belongs to the cancelled run
  lock.unlock();
  if (completion) {
    completion(quelt::unexpected(PingTaskErrorCode::Cancelled));
  }
  // These calls come after the unlock because the handlers take the same mutex: waiting for one
  // while holding it would deadlock.
  m_waitTask.Sync();
  m_timerTask.Sync();
  QUELT_LOG_DEBUG(Log(), "PingTask id {} canceled.", m_identifier);
}

// ---- IPv4 -------------------------------------------------------------------

PingTaskMacIpv4::PingTaskMacIpv4(const _NetIpv4Addr& target, uint32_t repeatCount,
                                 std::chrono::milliseconds timeout, std::vector<uint8_t> payload,
                                 icmp::SocketKind kind)
    : PingTaskMac(false, repeatCount, timeout, std::move(payload), kind), m_target(target) {}

// Without a source address the run still goes ahead, and the statistics keep whatever address they
// had.
void PingTaskMacIpv4::InitSourceAddress() {
  if (auto source = GetSourceAddressFromTarget(&m_target)) {
    m_statistics.m_sourceIpv4 = *source;
  } else {
    QUELT_LOG_DEBUG(Log(), "PingTaskIpv4 failed to init source address.");
  }
}

bool PingTaskMacIpv4::SendIcmpEchoRequest(const std::vector<uint8_t>& message, uint16_t sequence) {
  QUELT_LOG_TRACE(Log(), "PingTaskIpv4 start to send Icmp echo request to IP {}, ident {}, seq {}.",
                  m_target, m_identifier, sequence);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, m_target.m_address.data(), 4);
  // The message starts at the ICMP header, and the kernel adds the IP header. A request is never
  // empty, so a count of zero is no success either.
  return ::sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) > 0;
}

icmp::ReplyClass PingTaskMacIpv4::ParseIcmpEchoReply(const icmp::Received& received,
                                                     const uint8_t* data,
                                                     const icmp::EchoProbe& probe) {
  QUELT_LOG_TRACE(
      Log(), "PingTaskIpv4 start to parse Icmp echo reply from IP address {}, ident {}, seq {}.",
      m_target, probe.identifier, probe.sequence);
  _NetIpv4Addr peer;
  std::memcpy(peer.m_address.data(), received.peer, 4);
  if (received.kind == icmp::Received::Kind::QueuedError) {
    // A queued error hands back our own request, and the peer is the address it was sent to. Both
    // target and probe must match, or a late error about an earlier probe would end the current
    // one.
    if (peer.m_address == m_target.m_address &&
        icmp::IsOwnEchoRequest(data, received.length, false, probe)) {
      return {icmp::ReplyKind::Error, received.errorType};
    }
    return {};
  }
  // m_raw tells the parser whether an IPv4 header stands before the ICMP message, as it does on a
  // raw socket.
  return icmp::ParseIcmpv4Reply(data, received.length, m_raw, probe, m_target, peer);
}

PingTaskErrorCode PingTaskMacIpv4::ReplyTypeToPingTaskErrorCode(uint8_t type) const {
  return icmp::Ipv4ReplyTypeToPingTaskErrorCode(type);
}

// ---- IPv6 -------------------------------------------------------------------

PingTaskMacIpv6::PingTaskMacIpv6(const _NetIpv6Addr& target, uint32_t repeatCount,
                                 std::chrono::milliseconds timeout, std::vector<uint8_t> payload,
                                 icmp::SocketKind kind)
    : PingTaskMac(true, repeatCount, timeout, std::move(payload), kind), m_target(target) {}

void PingTaskMacIpv6::InitSourceAddress() {
  if (auto source = GetSourceAddressFromTarget(&m_target)) {
    m_statistics.m_sourceIpv6 = *source;
  } else {
    QUELT_LOG_DEBUG(Log(), "PingTaskIpv6 failed to init source address.");
  }
}

bool PingTaskMacIpv6::SendIcmpEchoRequest(const std::vector<uint8_t>& message, uint16_t sequence) {
  QUELT_LOG_TRACE(Log(), "PingTaskIpv6 start to send Icmp echo request to IP {}, ident {}, seq {}.",
                  m_target, m_identifier, sequence);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, m_target.m_address.data(), 16);
  // A link-local gateway is reachable only through its interface.
  to.sin6_scope_id = m_target.m_scopeId;
  return ::sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) > 0;
}

icmp::ReplyClass PingTaskMacIpv6::ParseIcmpEchoReply(const icmp::Received& received,
                                                     const uint8_t* data,
                                                     const icmp::EchoProbe& probe) {
  QUELT_LOG_TRACE(
      Log(), "PingTaskIpv6 start to parse Icmp echo reply from IP address {}, ident {}, seq {}.",
      m_target, probe.identifier, probe.sequence);
  _NetIpv6Addr peer;
  std::memcpy(peer.m_address.data(), received.peer, 16);
  if (received.kind == icmp::Received::Kind::QueuedError) {
    // Only the address bytes are compared; the peer's scope is not filled in from the received
    // item.
    if (peer.m_address == m_target.m_address &&
        icmp::IsOwnEchoRequest(data, received.length, true, probe)) {
      return {icmp::ReplyKind::Error, received.errorType};
    }
    return {};
  }
  // No raw flag is needed here, since IPv6 raw sockets deliver the message without its IPv6 header
  // too.
  return icmp::ParseIcmpv6Reply(data, received.length, probe, m_target, peer);
}

// The two families number their errors differently: type 3 is destination unreachable in ICMP but
// time exceeded in ICMPv6, so the IPv4 mapping cannot be shared.
PingTaskErrorCode PingTaskMacIpv6::ReplyTypeToPingTaskErrorCode(uint8_t type) const {
  return icmp::Ipv6ReplyTypeToPingTaskErrorCode(type);
}

}  // namespace telemetry::macos
