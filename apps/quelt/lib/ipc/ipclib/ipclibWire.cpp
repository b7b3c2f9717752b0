/*
 * Writes and reads the message header and the handshake block field by field at fixed offsets.
 * Each encode and decode pair must keep the same offsets and widths, or peers misread each other.
 * No length is passed: the caller provides at least 36 bytes for a header and 40 for a block.
 */
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

void encodeMsgHeader(const TvIpclibMsgHeader& h, uint8_t* out) {
  putLe32(out + 0, h.type);
  putLe32(out + 4, h.flags);
  putLe32(out + 8, h.status);
  putLe32(out + 12, h.trxFlag);
  putLe64(out + 16, h.srcStreamId);
  putLe64(out + 24, h.destStreamId);
  putLe32(out + 32, h.size);
}

TvIpclibMsgHeader decodeMsgHeader(const uint8_t* in) {
  TvIpclibMsgHeader h;
  h.type = getLe32(in + 0);
  h.flags = getLe32(in + 4);
  h.status = getLe32(in + 8);
  h.trxFlag = getLe32(in + 12);
  h.srcStreamId = getLe64(in + 16);
  h.destStreamId = getLe64(in + 24);
  h.size = getLe32(in + 32);
  return h;
}

// linkId starts at offset 4, right after the 4-byte status, so the layout has no padding and
// needn't match the struct in memory.
void encodeHandshakeBlock(const TvIpclibHandshakeBlock& b, uint8_t* out) {
  putLe32(out + 0, b.status);
  putLe64(out + 4, b.linkId);
  putLe32(out + 12, b.linkFlags);
  putLe64(out + 16, b.streamId);
  putLe32(out + 24, b.streamFlags);
  putLe32(out + 28, b.clientVersion);
  putLe32(out + 32, b.senderVersion);
  putLe32(out + 36, b.nameLength);
}

TvIpclibHandshakeBlock decodeHandshakeBlock(const uint8_t* in) {
  TvIpclibHandshakeBlock b;
  b.status = getLe32(in + 0);
  b.linkId = getLe64(in + 4);
  b.linkFlags = getLe32(in + 12);
  b.streamId = getLe64(in + 16);
  b.streamFlags = getLe32(in + 24);
  b.clientVersion = getLe32(in + 28);
  b.senderVersion = getLe32(in + 32);
  b.nameLength = getLe32(in + 36);
  return b;
}

}  // namespace quelt::ipc
