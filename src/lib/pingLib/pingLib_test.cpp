// Ping runs over real ICMP sockets in a private network namespace: the loopback answers, a
// veth link's neighbours stay silent, and crafted errors are sent to the host from a raw
// socket. Nothing leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pingLib/icmpEcho.h"
#include "pingLib/pingLibMac.h"
#include "pingLib/pingTaskManager.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using macos::PingTaskMacIpv4;
using macos::PingTaskMacIpv6;
using testing::NetNamespace;

// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the environment and deletes it.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::NetNamespaceEnvironment);

const _NetIpv4Addr kLoopback4{{127, 0, 0, 1}, 0};
const _NetIpv4Addr kSilent4{{10, 77, 0, 2}, 0};

_NetIpv6Addr Loopback6() {
  _NetIpv6Addr address;
  address.m_address[15] = 1;
  return address;
}

_NetIpv6Addr Silent6() {
  _NetIpv6Addr address;
  // This is fd00:77::2, inside the /64 that MakeSilentLink gives to silent0.
  address.m_address = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  return address;
}

// Opens without O_CREAT, so a missing setting is an error rather than a new file. The text goes
// out in a single write, as a proc setting expects its whole value at once.
bool WriteText(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text, std::strlen(text)) > 0;
  ::close(fd);
  return written;
}

// A link whose peer has no address: its neighbours never answer.
void MakeSilentLink() {
  static std::once_flag once;
  // The link outlives the test that made it, and adding the same name twice would fail, so it is
  // made once per process.
  std::call_once(once, [] {
    std::string output;
    ASSERT_TRUE(NetNamespace::Ip(
        {"link", "add", "silent0", "type", "veth", "peer", "name", "silent1"}, &output))
        << output;
    // A veth end has a carrier only while its peer is up, so both ends are brought up.
    ASSERT_TRUE(NetNamespace::Ip({"link", "set", "silent1", "up"}, &output)) << output;
    // Without neighbour resolution the requests go out (and are dropped by the peer) however
    // often a test runs; a failed resolution would make later sends fail at once instead.
    ASSERT_TRUE(NetNamespace::Ip({"link", "set", "silent0", "arp", "off"}, &output)) << output;
    ASSERT_TRUE(NetNamespace::Ip({"addr", "add", "10.77.0.1/24", "dev", "silent0"}, &output))
        << output;
    ASSERT_TRUE(NetNamespace::Ip({"addr", "add", "fd00:77::1/64", "dev", "silent0"}, &output))
        << output;
    ASSERT_TRUE(NetNamespace::Ip({"link", "set", "silent0", "up"}, &output)) << output;
  });
}

// One run's result, handed over once.
class Outcome {
 public:
  PingCallback Callback() {
    // The callback holds a plain pointer, so an Outcome must outlive the run that reports to it.
    // Calls are counted rather than flagged, so that a second report shows up.
    return [this](PingResult result) {
      std::lock_guard lock(m_mutex);
      ++m_calls;
      m_thread = std::this_thread::get_id();
      m_result = std::move(result);
    };
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    // Returns as soon as the first report is in; the limit only bounds a run that never ends.
    return testing::WaitFor([&] { return Calls() > 0; }, limit);
  }
  int Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  PingResult Result() {
    std::lock_guard lock(m_mutex);
    return m_result;
  }
  std::thread::id Thread() {
    std::lock_guard lock(m_mutex);
    return m_thread;
  }

 private:
  std::mutex m_mutex;
  int m_calls = 0;
  std::thread::id m_thread;
  // Starts as an error that no test expects, so a result read before the callback cannot pass for
  // a success.
  PingResult m_result = quelt::unexpected(PingTaskErrorCode::OtherFailure);
};

std::optional<PingTaskErrorCode> ErrorOf(const PingResult& result) {
  if (result.has_value()) {
    return std::nullopt;
  }
  return result.error();
}

// The result list of a run of n probes in which nothing came back.
std::vector<PingProbeResult> Timeouts(size_t n) {
  return std::vector<PingProbeResult>(n, quelt::unexpected(PingTaskErrorCode::ReplyTimeout));
}

TEST(PingTaskManagerTest, LoopbackAnswersEveryProbeOnBothFamilies) {
  TLM_REQUIRE_NET_NAMESPACE();
  auto manager = std::make_shared<PingTaskManager>(nullptr, 4, 2000ms);
  Outcome v4;
  Outcome v6;
  manager->PerformPingIpv4(kLoopback4, v4.Callback());
  manager->PerformPingIpv6(Loopback6(), v6.Callback());
  ASSERT_TRUE(v4.Wait());
  ASSERT_TRUE(v6.Wait());
  for (Outcome* outcome : {&v4, &v6}) {
    const PingResult result = outcome->Result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_results.size(), 4u);
    for (const PingProbeResult& probe : result->m_results) {
      EXPECT_TRUE(probe.has_value());
    }
    EXPECT_EQ(result->m_packetLoss, 0.0);
    EXPECT_TRUE(result->m_avg && result->m_min && result->m_max);
    // The report must come from a handler's thread, not from the one that started the ping.
    EXPECT_NE(outcome->Thread(), std::this_thread::get_id());
  }
  EXPECT_EQ(v4.Result()->m_sourceIpv4, kLoopback4);
  EXPECT_EQ(v6.Result()->m_sourceIpv6, Loopback6());
  // Polled, because the callback may be seen here before the manager has dropped the task.
  EXPECT_TRUE(testing::WaitFor([&] { return manager->GetTaskCount() == 0; }));
}

TEST(PingTaskManagerTest, SilentHostsTimeOutEveryProbe) {
  TLM_REQUIRE_NET_NAMESPACE();
  MakeSilentLink();
  // The probes go out one after another, so each run takes at least 2 x 150 ms.
  auto manager = std::make_shared<PingTaskManager>(nullptr, 2, 150ms);
  Outcome v4;
  Outcome v6;
  manager->PerformPingIpv4(kSilent4, v4.Callback());
  manager->PerformPingIpv6(Silent6(), v6.Callback());
  ASSERT_TRUE(v4.Wait());
  ASSERT_TRUE(v6.Wait());
  for (Outcome* outcome : {&v4, &v6}) {
    const PingResult result = outcome->Result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_results, Timeouts(2));
    EXPECT_EQ(result->m_packetLoss, 100.0);
    // Without a single reply there is nothing to average, so the figures stay empty rather than
    // zero.
    EXPECT_FALSE(result->m_avg || result->m_min || result->m_max);
  }
  EXPECT_EQ(v4.Result()->m_sourceIpv4, (_NetIpv4Addr{{10, 77, 0, 1}, 0}));
}

// Sends an ICMP message to the host from a raw socket of the test.
void SendToHost(const std::vector<uint8_t>& message) {
  // The kernel puts the IP header in front, so the message passed in begins with the ICMP type.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_GT(
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      0);
  ::close(fd);
}

// An unreachable message quoting an echo request to 10.77.0.2 with `id` and `seq`.
std::vector<uint8_t> UnreachableQuoting(uint16_t id, uint16_t seq) {
  // Type 3, code 1 is host unreachable. The quoted IP header follows these 8 bytes and takes 20,
  // so the quoted echo request starts at offset 28.
  std::vector<uint8_t> message{3, 1, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> header(20, 0);
  // Version 4 with a header of 5 words, which is 20 bytes; a parser uses it to find the quoted
  // echo request. Byte 9 below is the protocol, where 1 means ICMP.
  header[0] = 0x45;
  header[9] = 1;
  const uint8_t source[4] = {10, 77, 0, 1};
  std::memcpy(header.data() + 12, source, 4);
  // The quoted destination is the host being pinged, as in an error about a real request of the
  // task.
  std::memcpy(header.data() + 16, kSilent4.m_address.data(), 4);
  message.insert(message.end(), header.begin(), header.end());
  const std::vector<uint8_t> echo = icmp::BuildIcmpEchoRequest(false, {id, seq}, {});
  message.insert(message.end(), echo.begin(), echo.end());
  // Computed while the checksum field is still zero, then stored in that field as returned, with
  // no byte swap.
  const uint16_t sum = icmp::Checksum(message.data(), message.size());
  std::memcpy(message.data() + 2, &sum, 2);
  return message;
}

TEST(PingTaskTest, AnErrorCountsOnlyWhenItQuotesTheCurrentProbe) {
  TLM_REQUIRE_NET_NAMESPACE();
  MakeSilentLink();
  // A raw socket is asked for because it receives these crafted errors as datagrams. The 400 ms
  // must be long enough for all three to arrive while probe 0 is out.
  auto task = std::make_shared<PingTaskMacIpv4>(kSilent4, 2, 400ms, std::vector<uint8_t>(32, 0),
                                                icmp::SocketKind::Raw);
  Outcome outcome;
  // Probe 0 is sent before Perform returns, so the errors below meet a probe that is already
  // waiting.
  task->Perform(outcome.Callback());
  const uint16_t id = task->GetIdentifier();
  // Another program's probe, then a later sequence number of ours, then the current one.
  SendToHost(UnreachableQuoting(static_cast<uint16_t>(id + 1), 0));
  SendToHost(UnreachableQuoting(id, 1));
  // Only this one has both the task's identifier and sequence 0. It ends probe 0 early, and probe
  // 1 then goes out and hears nothing.
  SendToHost(UnreachableQuoting(id, 0));
  ASSERT_TRUE(outcome.Wait());
  const PingResult result = outcome.Result();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->m_results.size(), 2u);
  EXPECT_EQ(result->m_results[0],
            PingProbeResult(quelt::unexpected(PingTaskErrorCode::DestinationUnreachable)));
  // The error about sequence 1 came before probe 1 was sent: it is not that probe's.
  EXPECT_EQ(result->m_results[1],
            PingProbeResult(quelt::unexpected(PingTaskErrorCode::ReplyTimeout)));
}

TEST(PingTaskTest, DatagramSocketsUseTheKernelsIdentifier) {
  TLM_REQUIRE_NET_NAMESPACE();
  // The ping group range belongs to the namespace.
  ASSERT_TRUE(WriteText("/proc/sys/net/ipv4/ping_group_range", "0 0"));
  // The kind is given explicitly, since a root process would otherwise get a raw socket. If the
  // task matched replies against an identifier of its own, no probe would be answered and the loss
  // would be 100.
  auto v4 = std::make_shared<PingTaskMacIpv4>(kLoopback4, 3, 2000ms, std::vector<uint8_t>(32, 0),
                                              icmp::SocketKind::Datagram);
  auto v6 = std::make_shared<PingTaskMacIpv6>(Loopback6(), 3, 2000ms, std::vector<uint8_t>(32, 0),
                                              icmp::SocketKind::Datagram);
  Outcome o4;
  Outcome o6;
  v4->Perform(o4.Callback());
  v6->Perform(o6.Callback());
  ASSERT_TRUE(o4.Wait());
  ASSERT_TRUE(o6.Wait());
  for (Outcome* outcome : {&o4, &o6}) {
    ASSERT_TRUE(outcome->Result().has_value());
    EXPECT_EQ(outcome->Result()->m_packetLoss, 0.0);
  }
}

TEST(PingTaskTest, AJammedOrUnopenedTaskAnswersAtOnce) {
  TLM_REQUIRE_NET_NAMESPACE();
  MakeSilentLink();
  // One probe with a timeout of 5 s keeps the task busy well past the checks below.
  auto task = std::make_shared<PingTaskMacIpv4>(kSilent4, 1, 5000ms, std::vector<uint8_t>(32, 0));
  Outcome first;
  Outcome second;
  task->Perform(first.Callback());
  task->Perform(second.Callback());
  // Checked without waiting: a refusal is reported before Perform returns.
  ASSERT_EQ(second.Calls(), 1);
  EXPECT_EQ(ErrorOf(second.Result()), PingTaskErrorCode::InProgress);
  EXPECT_EQ(first.Calls(), 0);
  task->Cancel();
  // Cancel calls the completion itself, so the report is already there when it returns.
  EXPECT_EQ(first.Calls(), 1);
  EXPECT_EQ(ErrorOf(first.Result()), PingTaskErrorCode::Cancelled);

  // Without ping rights a datagram socket cannot be opened.
  ASSERT_TRUE(WriteText("/proc/sys/net/ipv4/ping_group_range", "1 0"));
  // The range "1 0" has its lower end above its upper one, so no group is in it.
  auto unopened = std::make_shared<PingTaskMacIpv4>(
      kLoopback4, 1, 100ms, std::vector<uint8_t>(32, 0), icmp::SocketKind::Datagram);
  // Put back for whatever runs later. It does not help the task above, which tries to open its
  // socket only when it is made.
  ASSERT_TRUE(WriteText("/proc/sys/net/ipv4/ping_group_range", "0 0"));
  Outcome refused;
  unopened->Perform(refused.Callback());
  EXPECT_EQ(ErrorOf(refused.Result()), PingTaskErrorCode::NotInitialized);
}

TEST(PingTaskManagerTest, CancelAllEndsEveryRunAndTheManagerGoesOn) {
  TLM_REQUIRE_NET_NAMESPACE();
  MakeSilentLink();
  // Left alone, a run would last 4 x 5 s, longer than Wait allows, so the test passes only if the
  // cancel ends both.
  auto manager = std::make_shared<PingTaskManager>(nullptr, 4, 5000ms);
  Outcome a;
  Outcome b;
  manager->PerformPingIpv4(kSilent4, a.Callback());
  manager->PerformPingIpv6(Silent6(), b.Callback());
  EXPECT_EQ(manager->GetTaskCount(), 2u);
  manager->CancelAll();
  EXPECT_EQ(manager->GetTaskCount(), 0u);
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(ErrorOf(a.Result()), PingTaskErrorCode::Cancelled);
  EXPECT_EQ(ErrorOf(b.Result()), PingTaskErrorCode::Cancelled);

  Outcome later;
  manager->PerformPingIpv4(kLoopback4, later.Callback());
  ASSERT_TRUE(later.Wait());
  EXPECT_EQ(later.Result()->m_packetLoss, 0.0);
  // One report each: neither cancelled run has reported again by the time the later ping is done.
  EXPECT_EQ(a.Calls() + b.Calls() + later.Calls(), 3);
}

// Identifiers and counts do not depend on the tasks, so null ones will do. Removing 1 leaves 0 and
// 2, and removing the unknown 7 changes nothing.
TEST(PingTaskManagerTest, TaskIdentifiersCountFromZero) {
  auto manager = std::make_shared<PingTaskManager>(nullptr, 1, 100ms);
  std::shared_ptr<PingTask> none;
  EXPECT_EQ(manager->AddPingTask(none), 0u);
  EXPECT_EQ(manager->AddPingTask(none), 1u);
  EXPECT_EQ(manager->AddPingTask(none), 2u);
  manager->RemovePingTask(1);
  manager->RemovePingTask(7);
  EXPECT_EQ(manager->GetTaskCount(), 2u);
}

// Replies, timeouts of a millisecond and cancels race; every run still reports once, with one
// result per probe.
TEST(PingTaskManagerTest, RepliesTimeoutsAndCancelsRaceToOneResultPerRun) {
  TLM_REQUIRE_NET_NAMESPACE();
  constexpr int kRuns = 16;
  constexpr uint32_t kProbes = 8;
  // A timeout of 1 ms is close to what a loopback reply can take under load, so either may win for
  // a given probe.
  auto manager = std::make_shared<PingTaskManager>(nullptr, kProbes, 1ms);
  // Sized up front and never grown: the callbacks point into the elements, and an Outcome with its
  // mutex cannot be moved.
  std::vector<Outcome> outcomes(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      manager->PerformPingIpv4(kLoopback4, outcomes[i].Callback());
    } else {
      manager->PerformPingIpv6(Loopback6(), outcomes[i].Callback());
    }
    // At i = 8 the runs started so far, 0 to 8, are cancelled if still going; runs 9 to 15 start
    // afterwards and are left to finish.
    if (i == kRuns / 2) {
      manager->CancelAll();
    }
  }
  for (Outcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.Wait());
  }
  EXPECT_TRUE(testing::WaitFor([&] { return manager->GetTaskCount() == 0; }));
  for (Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.Calls(), 1);
    const PingResult result = outcome.Result();
    // A run that was not cancelled has exactly 8 entries, whether replies or timeouts. More would
    // mean a probe counted twice, fewer a probe lost.
    if (result.has_value()) {
      EXPECT_EQ(result->m_results.size(), kProbes);
    } else {
      EXPECT_EQ(result.error(), PingTaskErrorCode::Cancelled);
    }
  }
}

}  // namespace
}  // namespace telemetry
