/*
 * Checks which flag values yield a transport object, then follows one outgoing link through its
 * first state change.
 */
#include "ipc/ipclib/ipclibFactory.h"

#include <gtest/gtest.h>

namespace quelt::ipc {
namespace {

TEST(IpcFactory, OnlyTheUnixSocketTransportIsBuilt) {
  const _GUID ep{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_TRUE(TvIpclibFactory::MakeLinkListeners(ep, flagsOf<TvIpclibListenerFlag>(0), nullptr,
                                                 nullptr, nullptr, nullptr)
                  .empty());
  EXPECT_EQ(TvIpclibFactory::MakeLinkListeners(ep, flagsOf<TvIpclibListenerFlag>(0x20), nullptr,
                                               nullptr, nullptr, nullptr)
                .size(),
            1u);
  EXPECT_EQ(TvIpclibFactory::MakeLinkConnector(0), nullptr);
  EXPECT_NE(TvIpclibFactory::MakeLinkConnector(0x21), nullptr);
  // 0x8001 lacks the 0x20 bit, so no link is made and no link id is used up before the next line.
  EXPECT_EQ(TvIpclibFactory::MakeLink(ep, 0x8001, nullptr, nullptr), nullptr);
  auto link = TvIpclibFactory::MakeLink(ep, 0x8021, nullptr, nullptr);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->getState(), LinkStateInit);
  EXPECT_EQ(link->getFlags(), 0x8021u);
  // The id counter is shared by the whole process, so this value holds only while no earlier test
  // has made a link.
  EXPECT_EQ(link->getId(), 0x4C00000000000001ull) << "the first link of the process";
  EXPECT_NE(TvIpclibFactory::MakeLink(ep, 0x8021, nullptr, nullptr)->getId(), link->getId());
  EXPECT_EQ(link->connecting(), TvIpcStatusCode::Success);
  // The first call left Init, and connecting accepts no other state.
  EXPECT_EQ(link->connecting(), TvIpcStatusCode::InvalidState);
  EXPECT_NE(TvIpclibFactory::MakeTask(), nullptr);
}

}  // namespace
}  // namespace quelt::ipc
