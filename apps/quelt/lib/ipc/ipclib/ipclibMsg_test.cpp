/*
 * Checks the message factories, appendData's results, the ids and the completion callback on
 * single messages, with neither a link nor a stream.
 */
#include "ipc/ipclib/ipclibMsg.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::ipc {
namespace {

const uint8_t* bytes(const char* text) {
  return reinterpret_cast<const uint8_t*>(text);
}

TEST(IpcMsg, ReceivedMessageFillsInOrderAndRefusesMoreThanItsSize) {
  auto msg = TvIpclibMsg::makeReceived(StreamMsg, 1, TvIpcStatusCode::Success, 1, 2, 8);
  EXPECT_FALSE(msg->isComplete());
  // The remaining count goes from 8 to 5 to 0, so the ninth byte below is refused and the size
  // stays 8.
  EXPECT_EQ(msg->appendData(3, bytes("abc")), TvIpcStatusCode::Success);
  EXPECT_EQ(msg->appendData(5, bytes("defgh")), TvIpcStatusCode::Success);
  EXPECT_TRUE(msg->isComplete());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg->getBuffer()), msg->getSize()),
            "abcdefgh");
  EXPECT_EQ(msg->appendData(1, bytes("i")), TvIpcStatusCode::BufferTooSmall);
  EXPECT_EQ(msg->getSize(), 8u);
}

TEST(IpcMsg, EmptyMessageIsCompleteAtOnce) {
  auto msg = TvIpclibMsg::makeReceived(StreamClose, 0, TvIpcStatusCode::Success, 1, 2, 0);
  EXPECT_TRUE(msg->isComplete());
  // A null pointer is fine here: a size of 0 returns Success before anything is allocated or
  // copied.
  EXPECT_EQ(msg->appendData(0, nullptr), TvIpcStatusCode::Success);
  EXPECT_EQ(msg->getBuffer(), nullptr);
}

TEST(IpcMsg, CallersBufferIsNeitherCopiedNorAppendedTo) {
  const char payload[] = "payload";
  auto msg = TvIpclibMsg::makeSend(StreamMsg, 1, TvIpcStatusCode::Success, nullptr, 1, 2, 7,
                                   bytes(payload), [](TvIpcStatusCode, auto) {});
  // Compares addresses, not contents: the same pointer shows that nothing was copied.
  EXPECT_EQ(msg->getBuffer(), bytes(payload));
  EXPECT_EQ(msg->appendData(1, bytes("x")), TvIpcStatusCode::InvalidState);
  EXPECT_EQ(msg->getRemaining(), 7u);
}

TEST(IpcMsg, IdsGrowByOneAndCompletionRunsOnce) {
  int calls = 0;
  TvIpcStatusCode seen = TvIpcStatusCode::Unexpected;
  auto a = TvIpclibMsg::makeBuilt(StreamOpen, 0, TvIpcStatusCode::Success, 1, 0, 4,
                                  [&](TvIpcStatusCode s, std::shared_ptr<TvIpclibMsg> m) {
                                    ++calls;
                                    seen = s;
                                    EXPECT_NE(m, nullptr);
                                  });
  auto b = TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, 1);
  EXPECT_GE(a->getId(), 1u);
  // The counter is shared by the whole process, so only the distance is checked. It holds because
  // nothing else takes an id between the two factories.
  EXPECT_EQ(b->getId(), a->getId() + 1);
  a->sendComplete(TvIpcStatusCode::StreamClosed);
  // The first call moved the callback out, so this one leaves both `calls` and `seen` as they
  // were.
  a->sendComplete(TvIpcStatusCode::Success);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, TvIpcStatusCode::StreamClosed);
}

}  // namespace
}  // namespace quelt::ipc
