/*
 * Checks the buffer's position arithmetic: first a partly consumed buffer that is compacted, then
 * one that is filled and drained completely.
 */
#include "ipc/ipclib/ipclibLinkBufferUdsPosix.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quelt::ipc {
namespace {

TEST(IpcSocketBuffer, CompactingMovesTheUnconsumedBytesToTheFront) {
  TvIpclibLinkBufferUdsPosix buffer(128);
  ASSERT_TRUE(buffer.isValid());
  // The write pointer stays put during the loop, because only addDataSize advances it.
  for (uint32_t i = 0; i < 100; ++i)
    buffer.getRemainingBufferPtr()[i] = static_cast<uint8_t>(i);
  buffer.addDataSize(100);
  buffer.processDataSize(30);
  EXPECT_EQ(buffer.getRemainingDataSize(), 70u);
  buffer.resetProcessedData();
  EXPECT_EQ(buffer.getRemainingDataSize(), 70u);
  EXPECT_EQ(buffer.getRemainingDataPtr(), buffer.getBufferPtr());
  // Each byte held its own index, so the first unread byte, 30, must now lead and 99 must sit at
  // index 69.
  EXPECT_EQ(buffer.getBufferPtr()[0], 30);
  EXPECT_EQ(buffer.getBufferPtr()[69], 99);
  EXPECT_EQ(buffer.getBufferPtr()[70], 0) << "bytes behind the data are zeroed";
  EXPECT_EQ(buffer.getRemainingBufferSize(), 58u);  // 30 freed + 28 never used
}

TEST(IpcSocketBuffer, FullAndDrainedBuffersHaveNoPointer) {
  TvIpclibLinkBufferUdsPosix buffer(16);
  EXPECT_EQ(buffer.getRemainingDataPtr(), nullptr);
  buffer.addDataSize(16);
  EXPECT_EQ(buffer.getRemainingBufferPtr(), nullptr);
  buffer.processDataSize(16);
  EXPECT_EQ(buffer.getRemainingDataPtr(), nullptr);
  // Draining alone frees nothing, as m_dataSize is still 16; compacting brings it back to 0.
  buffer.resetProcessedData();
  EXPECT_EQ(buffer.getRemainingBufferSize(), 16u);
  buffer.reset();
  EXPECT_EQ(buffer.getDataSize(), 0u);
}

}  // namespace
}  // namespace quelt::ipc
