/*
 * Pins the printed names of statuses and states, the "unknown" fallback, and the text and order of
 * endpoints. Names are checked through fmt::format, so the formatters are tested together with the
 * name tables.
 */
#include "ipc/ipclib/ipclibTypes.h"

#include <gtest/gtest.h>

namespace quelt::ipc {
namespace {

TEST(IpcStatusCode, PrintsNamesWithTimedOutAsStreamClosedAndUnknownAbove15) {
  struct Case {
    // A plain integer, so the table can also hold values that have no enumerator, such as 16 and
    // 0xFFFFFFFF.
    uint32_t value;
    const char* text;
  } cases[] = {{0, "Success"},       {1, "Unexpected"},      {5, "InvalidParam"},
               {8, "InvalidState"},  {11, "ProtocolError"},  {12, "StreamClosed"},
               {13, "StreamClosed"}, {14, "Abort"},          {15, "FunctionNotFound"},
               {16, "unknown"},      {0xFFFFFFFF, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", static_cast<TvIpcStatusCode>(c.value)), c.text) << c.value;
  }
}

TEST(IpcStates, PrintByNameAndUnknownPastTheLast) {
  EXPECT_EQ(fmt::format("{}", LinkStateShuttingDown), "ShuttingDown");
  // 7 is one past the last link state, 6, and so the first value without a name.
  EXPECT_EQ(fmt::format("{}", static_cast<TvIpclibLinkState>(7)), "unknown");
  EXPECT_EQ(fmt::format("{}", ListenerStateAccepting), "Accepting");
  EXPECT_EQ(fmt::format("{}", static_cast<TvIpclibListenerState>(7)), "unknown");
  EXPECT_EQ(fmt::format("{}", StreamOpenAck), "OpenAck");
  EXPECT_EQ(fmt::format("{}", static_cast<TvIpclibMsgType>(7)), "unknown");
  EXPECT_EQ(fmt::format("{}", TvIpclibState::Stopping), "Stopping");
  EXPECT_EQ(fmt::format("{}", static_cast<TvIpclibState>(3)), "unknown");
  EXPECT_EQ(fmt::format("{}", HandshakeStateDidRComplete), "DidRComplete");
  EXPECT_EQ(fmt::format("{}", ConnectorStateFailed), "Failed");
  EXPECT_EQ(fmt::format("{}", StreamStateClosed), "Closed");
}

TEST(IpcGuid, TracesInLowerCaseAndOrdersByStoredBytes) {
  _GUID a{0x1, 0x2, 0x3, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};
  EXPECT_EQ(fmt::format("{}", GuidTrace{a}), "00000001-0002-0003-0405-060708090a0b");
  _GUID b = a;
  EXPECT_TRUE(GuidEquals(a, b));
  // Only the last of the 16 bytes differs, 0x0B against 0x0C, so the order is right only if the
  // comparison runs to the end.
  b.Data4[7] = 0x0C;
  EXPECT_TRUE(GuidLess{}(a, b));
  EXPECT_FALSE(GuidLess{}(b, a));
}

}  // namespace
}  // namespace quelt::ipc
