/*
 * Pins the byte layout of the message header and the handshake block: each test encodes a filled
 * struct, compares the result with a table written out by hand, then decodes it and checks that
 * fields come back.
 */
#include "ipc/ipclib/ipclibWire.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelt::ipc {
namespace {

TEST(IpcWire, MessageHeaderIsPackedLittleEndianAtFixedOffsets) {
  TvIpclibMsgHeader h;
  h.type = 6;
  h.flags = 0x1;
  // Four different bytes show the order: 0x0B0A0908 must come out as 8, 9, 10, 11, lowest byte
  // first.
  h.status = 0x0B0A0908;
  h.trxFlag = 0;
  h.srcStreamId = 0x5300000000000001ull;
  h.destStreamId = 0x5300000000000102ull;
  // 512 is 0x200, so it encodes as 0, 2, 0, 0 in the last four bytes of the 36-byte header.
  h.size = 512;
  uint8_t out[kMsgHeaderSize];
  encodeMsgHeader(h, out);
  const std::vector<uint8_t> expected = {
      6, 0, 0, 0,  1, 0, 0, 0,  8, 9, 10, 11,  0, 0, 0, 0,
      1, 0, 0, 0, 0, 0, 0, 0x53,  2, 1, 0, 0, 0, 0, 0, 0x53,
      0, 2, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kMsgHeaderSize), expected);
  const TvIpclibMsgHeader back = decodeMsgHeader(out);
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.srcStreamId, h.srcStreamId);
  EXPECT_EQ(back.destStreamId, h.destStreamId);
  EXPECT_EQ(back.size, h.size);
}

TEST(IpcWire, HandshakeBlockHasUnalignedSixtyFourBitFields) {
  TvIpclibHandshakeBlock b;
  b.status = 7;
  // linkId follows the four-byte status with no padding, so it starts at 4; natural eight-byte
  // alignment would put it at 8.
  b.linkId = 0x4C00000000000003ull;
  b.linkFlags = 0x8021;
  b.streamId = 0x5300000000000004ull;
  b.streamFlags = 0x00030021;
  b.clientVersion = 1;
  b.senderVersion = 1;
  b.nameLength = 2;
  uint8_t out[kHandshakeBlockSize];
  encodeHandshakeBlock(b, out);
  const std::vector<uint8_t> expected = {
      7, 0, 0, 0,                          // status
      3, 0, 0, 0, 0, 0, 0, 0x4C,           // linkId at 4
      0x21, 0x80, 0, 0,                    // linkFlags at 12
      4, 0, 0, 0, 0, 0, 0, 0x53,           // streamId at 16
      0x21, 0, 3, 0,                       // streamFlags at 24
      1, 0, 0, 0,                          // clientVersion at 28
      1, 0, 0, 0,                          // senderVersion at 32
      2, 0, 0, 0};                         // nameLength at 36
  EXPECT_EQ(std::vector<uint8_t>(out, out + kHandshakeBlockSize), expected);
  const TvIpclibHandshakeBlock back = decodeHandshakeBlock(out);
  EXPECT_EQ(back.linkId, b.linkId);
  EXPECT_EQ(back.streamId, b.streamId);
  EXPECT_EQ(back.streamFlags, b.streamFlags);
  EXPECT_EQ(back.nameLength, b.nameLength);
}

}  // namespace
}  // namespace quelt::ipc
