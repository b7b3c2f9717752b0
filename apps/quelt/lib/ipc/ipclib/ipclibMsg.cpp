#include "ipc/ipclib/ipclibMsg.h"

#include <cstring>
#include <new>

#include "ipc/ipclib/ipclibBlockCache.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

std::atomic<uint64_t> TvIpclibMsg::s_msgIdCtrl{0};

TvIpclibMsg::TvIpclibMsg(ConstructorKey, TvIpclibMsgType type, uint32_t flags,
                         TvIpcStatusCode status, uint64_t srcStreamId, uint64_t destStreamId,
                         uint32_t size)
    : m_type(type),
      m_flags(flags),
      m_status(status),
      m_srcStreamId(srcStreamId),
      m_destStreamId(destStreamId),
      m_size(size),
      m_remaining(size) {
  uint64_t id = ++s_msgIdCtrl;
  if (id == 0)
    id = ++s_msgIdCtrl;
  m_id = id;
  TVIPC_TRACE(getMsg, "- srcStreamId: {:#x}, destStreamId: {:#x}, msgId: {}", m_srcStreamId,
              m_destStreamId, m_id);
}

TvIpclibMsg::~TvIpclibMsg() {
  TVIPC_TRACE(getMsg, "- srcStreamId: {:#x}, destStreamId: {:#x}, msgId: {}", m_srcStreamId,
              m_destStreamId, m_id);
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeSend(TvIpclibMsgType type, uint32_t flags,
                                                   TvIpcStatusCode status,
                                                   std::shared_ptr<TvIpclibStream> stream,
                                                   uint64_t srcStreamId, uint64_t destStreamId,
                                                   uint32_t size, const uint8_t* buffer,
                                                   TvIpclibMsgCallback onSent) {
  auto msg = std::allocate_shared<TvIpclibMsg>(BlockCacheAllocator<TvIpclibMsg>(), ConstructorKey(),
                                               type, flags, status, srcStreamId, destStreamId,
                                               size);
  msg->m_stream = std::move(stream);
  msg->m_buffer = buffer;
  msg->m_onSent = std::move(onSent);
  return msg;
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeBuilt(TvIpclibMsgType type, uint32_t flags,
                                                    TvIpcStatusCode status, uint64_t srcStreamId,
                                                    uint64_t destStreamId, uint32_t size,
                                                    TvIpclibMsgCallback onSent) {
  auto msg = std::allocate_shared<TvIpclibMsg>(BlockCacheAllocator<TvIpclibMsg>(), ConstructorKey(),
                                               type, flags, status, srcStreamId, destStreamId,
                                               size);
  msg->m_ownsBuffer = true;
  msg->m_onSent = std::move(onSent);
  return msg;
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeReceived(TvIpclibMsgType type, uint32_t flags,
                                                       TvIpcStatusCode status, uint64_t srcStreamId,
                                                       uint64_t destStreamId, uint32_t size) {
  auto msg = std::allocate_shared<TvIpclibMsg>(BlockCacheAllocator<TvIpclibMsg>(), ConstructorKey(),
                                               type, flags, status, srcStreamId, destStreamId,
                                               size);
  msg->m_ownsBuffer = true;
  return msg;
}

void TvIpclibMsg::resetRemaining() {
  m_remaining = m_size;
  m_headerSent = 0;
}

TvIpcStatusCode TvIpclibMsg::appendData(uint32_t size, const uint8_t* data) {
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  if (!m_ownsBuffer) {
    status = TvIpcStatusCode::InvalidState;
  } else if (size > m_remaining) {
    status = TvIpcStatusCode::BufferTooSmall;
  } else if (size > 0) {
    if (!m_ownedBuffer) {
      // A peer's size is bounded by the link; the allocation may still fail,
      // which is reported, never thrown.
      m_ownedBuffer.reset(new (std::nothrow) uint8_t[m_size]);
      if (!m_ownedBuffer) {
        status = TvIpcStatusCode::OutOfMemory;
      }
      m_buffer = m_ownedBuffer.get();
    }
    if (status == TvIpcStatusCode::Success) {
      std::memcpy(m_ownedBuffer.get() + (m_size - m_remaining), data, size);
      m_remaining -= size;
    }
  }
  return status;
}

void TvIpclibMsg::sendComplete(TvIpcStatusCode status) {
  std::shared_ptr<TvIpclibMsg> self = shared_from_this();
  if (m_onSent) {
    TvIpclibMsgCallback cb = std::move(m_onSent);
    m_onSent = nullptr;
    cb(status, self);
  }
  if (m_stream) {
    m_stream->onSendComplete(self);
  }
}

}  // namespace quelt::ipc
