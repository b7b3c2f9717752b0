// The byte layouts that cross a socket: the 36-byte message header that
// precedes every message of a link, and the 40-byte handshake block with
// which every new connection begins. Both are packed, unsigned, little-endian
// (the handshake is "host order" between two processes of one machine; every
// supported processor is little-endian, and we write it explicitly so).
//
// Message header: type(4) flags(4) status(4) trxFlag(4) srcStreamId(8)
//                 destStreamId(8) size(4).
// Handshake block: status(4) linkId(8) linkFlags(4) streamId(8) streamFlags(4)
//                  clientVersion(4) senderVersion(4) nameLength(4), then on the
//                  client's block nameLength bytes of stream name ending in 0.
//
// Peers are other local processes and may be hostile: the limits below bound
// what a receiver allocates for them.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt::ipc {

inline constexpr size_t kMsgHeaderSize = 36;
inline constexpr size_t kHandshakeBlockSize = 40;

// The most payload one message may carry; a peer announcing more ends its link.
inline constexpr uint32_t kMaxMsgPayloadSize = 16u * 1024u * 1024u;
// The longest stream name (in bytes) a peer may announce, in an Open message or
// a handshake block; above it the open or the handshake fails.
inline constexpr uint32_t kMaxStreamNameSize = 4096;

// The version this library speaks in the handshake.
inline constexpr uint32_t kHandshakeVersion = 1;

struct TvIpclibMsgHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t status = 0;
  uint32_t trxFlag = 0;  // 1 in a link's close reason
  uint64_t srcStreamId = 0;
  uint64_t destStreamId = 0;
  uint32_t size = 0;
};

struct TvIpclibHandshakeBlock {
  uint32_t status = 0;
  uint64_t linkId = 0;
  uint32_t linkFlags = 0;
  uint64_t streamId = 0;
  uint32_t streamFlags = 0;
  uint32_t clientVersion = 0;
  uint32_t senderVersion = 0;
  uint32_t nameLength = 0;
};

void encodeMsgHeader(const TvIpclibMsgHeader& header, uint8_t* out /* 36 bytes */);
TvIpclibMsgHeader decodeMsgHeader(const uint8_t* in /* 36 bytes */);

void encodeHandshakeBlock(const TvIpclibHandshakeBlock& block, uint8_t* out /* 40 bytes */);
TvIpclibHandshakeBlock decodeHandshakeBlock(const uint8_t* in /* 40 bytes */);

// Little-endian field access, for the Open message's name length too.
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t getLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}
inline uint64_t getLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace quelt::ipc
