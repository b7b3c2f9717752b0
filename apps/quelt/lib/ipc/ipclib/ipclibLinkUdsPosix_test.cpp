// The socket link's write passes against a peer that reads a few bytes at a
// time: frames must reach the socket whole and in order, whatever byte a
// short write stops at (a header included).
#include "ipc/ipclib/ipclibLinkUdsPosix.h"

#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/ipclib/ipclibWire.h"
#include "task/taskExecutor.h"

namespace quelt::ipc {
namespace {

TEST(IpcSocketLink, ShortWritesResumeAtTheByteTheyStoppedAt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  configureUnixSocket(fds[0]);
  auto executor = quelt::task::CreateGrandCentralDispatchExecutor(
      dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT));
  const _GUID ep{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  auto link = TvIpclibLinkUdsPosix::makeOutgoing(ep, 0x8021, nullptr, nullptr);
  ASSERT_EQ(link->connecting(), TvIpcStatusCode::Success);
  link->setSocket(SharedSocket(fds[0]));

  // Frames queued while the link connects go out once it has started.
  constexpr int kCount = 120;
  std::vector<std::string> payloads;
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kCount; ++i) {
    std::string p(1 + (i * 397) % 3000, '\0');
    for (size_t k = 0; k < p.size(); ++k)
      p[k] = static_cast<char>('a' + (i + k) % 26);
    payloads.push_back(std::move(p));
  }
  for (int i = 0; i < kCount; ++i) {
    auto msg = TvIpclibMsg::makeSend(StreamMsg, 1, TvIpcStatusCode::Success, nullptr,
                                     0x5300000000000001ull + i, 7,
                                     static_cast<uint32_t>(payloads[i].size()),
                                     reinterpret_cast<const uint8_t*>(payloads[i].data()),
                                     [&](TvIpcStatusCode s, std::shared_ptr<TvIpclibMsg>) {
                                       (s == TvIpcStatusCode::Success ? completed : failed)++;
                                     });
    ASSERT_EQ(link->send(msg), TvIpcStatusCode::Success);
  }
  uint32_t platformError = 0;
  ASSERT_EQ(link->start(executor, platformError), TvIpcStatusCode::Success);

  // Read in small, odd pieces and take the frames apart.
  std::string bytes;
  size_t expected = 0;
  for (const auto& p : payloads)
    expected += kMsgHeaderSize + p.size();
  char piece[13];
  while (bytes.size() < expected) {
    const ssize_t r = ::recv(fds[1], piece, sizeof(piece), 0);
    ASSERT_GT(r, 0);
    bytes.append(piece, static_cast<size_t>(r));
  }
  size_t at = 0;
  for (int i = 0; i < kCount; ++i) {
    const TvIpclibMsgHeader h = decodeMsgHeader(reinterpret_cast<const uint8_t*>(&bytes[at]));
    ASSERT_EQ(h.type, static_cast<uint32_t>(StreamMsg)) << i;
    ASSERT_EQ(h.srcStreamId, 0x5300000000000001ull + i) << i;
    ASSERT_EQ(h.size, payloads[i].size()) << i;
    at += kMsgHeaderSize;
    ASSERT_EQ(bytes.compare(at, h.size, payloads[i]), 0) << i;
    at += h.size;
  }
  // Completions follow the writes (and their counting), each exactly once.
  for (int spin = 0; spin < 5000 && completed.load() < kCount; ++spin) {
    ::usleep(1000);
  }
  EXPECT_EQ(completed.load(), kCount);
  EXPECT_EQ(link->getSentBytes(), expected);
  EXPECT_EQ(failed.load(), 0);

  // Nobody reads now: the socket fills and later frames stay queued. Failing
  // the link completes each of those exactly once, with StreamClosed.
  constexpr int kStuck = 40;
  const std::string block(3000, 's');
  for (int i = 0; i < kStuck; ++i) {
    auto msg = TvIpclibMsg::makeSend(StreamMsg, 1, TvIpcStatusCode::Success, nullptr, 1, 7, 3000,
                                     reinterpret_cast<const uint8_t*>(block.data()),
                                     [&](TvIpcStatusCode s, std::shared_ptr<TvIpclibMsg>) {
                                       (s == TvIpcStatusCode::Success ? completed : failed)++;
                                     });
    ASSERT_EQ(link->send(msg), TvIpcStatusCode::Success);
  }
  for (int spin = 0; spin < 5000 && link->getSentBytes() == expected; ++spin)
    ::usleep(1000);
  link->shutdown();
  for (int spin = 0; spin < 5000 && link->getState() != LinkStateClosed; ++spin)
    ::usleep(1000);
  EXPECT_EQ(link->getState(), LinkStateClosed) << "a write pass in flight finishes the stop";
  for (int spin = 0; spin < 5000 && completed.load() + failed.load() < kCount + kStuck; ++spin) {
    ::usleep(1000);
  }
  EXPECT_EQ(completed.load() + failed.load(), kCount + kStuck);
  EXPECT_GT(failed.load(), 0);
  auto late =
      TvIpclibMsg::makeSend(StreamMsg, 1, TvIpcStatusCode::Success, nullptr, 1, 7, 1,
                            reinterpret_cast<const uint8_t*>("x"),
                            [&](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) { ++failed; });
  EXPECT_EQ(link->send(late), TvIpcStatusCode::InvalidState) << "refused, never completed";
  late.reset();
  EXPECT_EQ(completed.load() + failed.load(), kCount + kStuck);
  link.reset();
  ::close(fds[1]);
}

}  // namespace
}  // namespace quelt::ipc
