/*
 * Builds the messages that a link sends and receives, and keeps the two counts, size and
 * remaining, from which readers and writers find their place in a payload. The factory chosen
 * decides where the payload lives: the caller's buffer, a run of frames, a buffer allocated at the
 * first append, or the tail of the message's own block. appendData counts remaining down while it
 * fills an owned payload; resetRemaining then sets it back so that it can count the same bytes
 * again as they are written. sendComplete reports the outcome of a send, and the destructor
 * returns the buffers by the sizes they were allocated with.
 */
#include "ipc/ipclib/ipclibMsg.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "ipc/ipclib/ipclibBlockCache.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {

// Allocates the block of a shared object with `extra` bytes behind it, whose
// address the first allocation reports through `trailing`. The copy kept in
// the control block only frees.
template <typename T>
struct TrailingAllocator {
  using value_type = T;
  static constexpr size_t kAlign = alignof(std::max_align_t);

  TrailingAllocator(size_t extraBytes, uint8_t** at) noexcept : extra(extraBytes), trailing(at) {}
  // std::allocate_shared rebinds the allocator to its own block type, so the extra size and the
  // place to report the address have to survive this conversion.
  template <typename U>
  TrailingAllocator(const TrailingAllocator<U>& other) noexcept
      : extra(other.extra), trailing(other.trailing) {}

  // Rounds up so that the payload starts at an offset aligned for any ordinary type: with kAlign
  // 16, an object of 200 bytes takes 208, and the payload begins at byte 208.
  static size_t objectBytes(size_t n) { return (n * sizeof(T) + kAlign - 1) / kAlign * kAlign; }
  T* allocate(size_t n) {
    auto* block = static_cast<uint8_t*>(BlockCache::allocate(objectBytes(n) + extra));
    // `trailing` points at a local variable of makeReceivedWithId, so it may be written only
    // during that call; an allocator object reports once and then forgets it.
    if (trailing != nullptr) {
      *trailing = block + objectBytes(n);
      trailing = nullptr;
    }
    return reinterpret_cast<T*>(block);
  }
  // Computes the size again exactly as allocate did, which works because `extra` goes along with
  // each copy.
  void deallocate(T* p, size_t n) noexcept { BlockCache::deallocate(p, objectBytes(n) + extra); }
  template <typename U>
  bool operator==(const TrailingAllocator<U>& other) const noexcept {
    // `trailing` is left out: whether one allocator can free the other's block depends on the size
    // behind the object alone.
    return extra == other.extra;
  }
  template <typename U>
  bool operator!=(const TrailingAllocator<U>& other) const noexcept {
    return extra != other.extra;
  }

  size_t extra;
  uint8_t** trailing;
};

}  // namespace

// The last id handed out. Starting at 0 makes the first id 1 and leaves 0 free as the request for
// a new one.
std::atomic<uint64_t> TvIpclibMsg::s_msgIdCtrl{0};

TvIpclibMsg::TvIpclibMsg(ConstructorKey, TvIpclibMsgType type, uint32_t flags,
                         TvIpcStatusCode status, uint64_t srcStreamId, uint64_t destStreamId,
                         uint32_t size, uint64_t id)
    : m_id(id),
      m_type(type),
      m_flags(flags),
      m_status(status),
      m_srcStreamId(srcStreamId),
      m_destStreamId(destStreamId),
      m_size(size),
      m_remaining(size) {
  if (m_id == 0) {
    m_id = reserveIds(1);
  }
  TVIPC_TRACE(getMsg, "- srcStreamId: {:#x}, destStreamId: {:#x}, msgId: {}", m_srcStreamId,
              m_destStreamId, m_id);
}

TvIpclibMsg::~TvIpclibMsg() {
  TVIPC_TRACE(getMsg, "- srcStreamId: {:#x}, destStreamId: {:#x}, msgId: {}", m_srcStreamId,
              m_destStreamId, m_id);
  BlockCache::deallocate(m_runBuffer, m_capacity);
  // An inline payload goes away with the message's own block, so freeing it here would pass an
  // address from the middle of that block. A separate one was allocated with m_size bytes, so
  // m_size must not change once it exists; addFrame changes it, but a run has no m_ownedBuffer.
  if (!m_inlineBuffer) {
    BlockCache::deallocate(m_ownedBuffer, m_size);
  }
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
  // m_ownsBuffer stays false, which is what makes appendData refuse to write into the caller's
  // bytes.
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
  // Owned but not yet allocated: the first appendData gets the buffer. Filling brings the
  // remaining count to 0, so resetRemaining has to run before the payload can be written out.
  msg->m_ownsBuffer = true;
  msg->m_onSent = std::move(onSent);
  return msg;
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeFrameRun(std::shared_ptr<TvIpclibStream> stream,
                                                       uint32_t capacity) {
  auto* buffer = static_cast<uint8_t*>(BlockCache::tryAllocate(capacity));
  if (buffer == nullptr) {
    return nullptr;
  }
  // Both ids are read here because `stream` is moved into the message further down; without a
  // stream they are 0.
  const uint64_t src = stream ? stream->getId() : 0;
  const uint64_t dest = stream ? stream->getPeerStreamId() : 0;
  // The size starts at 0 and grows with each addFrame; the room is kept apart in m_capacity.
  auto msg = std::allocate_shared<TvIpclibMsg>(BlockCacheAllocator<TvIpclibMsg>(), ConstructorKey(),
                                               StreamMsg, bit(TvIpclibMsgFlag::UserMessage),
                                               TvIpcStatusCode::Success, src, dest, 0);
  msg->m_stream = std::move(stream);
  msg->m_frameRun = true;
  msg->m_runBuffer = buffer;
  msg->m_capacity = capacity;
  msg->m_buffer = buffer;
  // The run's frames carry their own headers.
  msg->m_headerSent = static_cast<uint32_t>(kMsgHeaderSize);
  return msg;
}

uint8_t* TvIpclibMsg::frameRunRoom(uint32_t size) {
  // The subtraction cannot wrap as long as addFrame adds no more than the room asked for here.
  // With a capacity of 4096 and 4000 bytes used, 96 more fit and 97 do not.
  if (!m_frameRun || size > m_capacity - m_size) {
    return nullptr;
  }
  return m_runBuffer + m_size;
}

void TvIpclibMsg::addFrame(uint32_t size, uint32_t payloadSize) {
  // Behind what is still to be written; a run put back after a short write
  // goes on where it stopped.
  m_size += size;
  // Size and remaining grow together, so the write position (size minus remaining) stays put: a
  // run of 300 bytes with 100 left becomes 350 with 150 left, and writing still goes on at byte
  // 200.
  m_remaining += size;
  ++m_frameCount;
  m_framePayloadBytes += payloadSize;
}

uint64_t TvIpclibMsg::reserveIds(uint32_t count) {
  for (;;) {
    // fetch_add returns the old value, so a counter at 10 and a count of 4 give the ids 11 to 14.
    // If the range would pass the 64-bit end, its last id comes out smaller than its first; that
    // range is dropped and the loop takes the next one.
    const uint64_t first = s_msgIdCtrl.fetch_add(count) + 1;
    if (first != 0 && first + (count - 1) >= first) {
      return first;  // the range holds no 0 (the counter did not wrap within it)
    }
  }
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeReceived(TvIpclibMsgType type, uint32_t flags,
                                                       TvIpcStatusCode status, uint64_t srcStreamId,
                                                       uint64_t destStreamId, uint32_t size) {
  return makeReceivedWithId(0, type, flags, status, srcStreamId, destStreamId, size);
}

std::shared_ptr<TvIpclibMsg> TvIpclibMsg::makeReceivedWithId(uint64_t id, TvIpclibMsgType type,
                                                             uint32_t flags, TvIpcStatusCode status,
                                                             uint64_t srcStreamId,
                                                             uint64_t destStreamId, uint32_t size) {
  // A large payload gets its buffer only when its first bytes arrive, so a header that announces a
  // size does not by itself cost that memory. An empty one needs no buffer at all.
  if (size == 0 || size > kInlinePayloadMax) {
    auto msg = std::allocate_shared<TvIpclibMsg>(BlockCacheAllocator<TvIpclibMsg>(),
                                                 ConstructorKey(), type, flags, status,
                                                 srcStreamId, destStreamId, size, id);
    msg->m_ownsBuffer = true;
    return msg;
  }
  uint8_t* payload = nullptr;
  // The allocator sets `payload` while this call runs, so the address is known only afterwards.
  // With m_ownedBuffer set, appendData finds its buffer and allocates nothing.
  auto msg = std::allocate_shared<TvIpclibMsg>(TrailingAllocator<TvIpclibMsg>(size, &payload),
                                               ConstructorKey(), type, flags, status, srcStreamId,
                                               destStreamId, size, id);
  msg->m_ownedBuffer = payload;
  msg->m_buffer = payload;
  msg->m_inlineBuffer = true;
  msg->m_ownsBuffer = true;
  return msg;
}

void TvIpclibMsg::resetRemaining() {
  m_remaining = m_size;
  // A run counts its header as sent from the start; with 0 here the link would put one more header
  // before frames that already have theirs.
  m_headerSent = m_frameRun ? static_cast<uint32_t>(kMsgHeaderSize) : 0;
}

TvIpcStatusCode TvIpclibMsg::appendData(uint32_t size, const uint8_t* data) {
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  if (!m_ownsBuffer) {
    status = TvIpcStatusCode::InvalidState;
  } else if (size > m_remaining) {
    // Checking against the remaining count keeps the copy below within the buffer: after 3 of 8
    // bytes, the next ones go to offset 3 and at most 5 are taken.
    status = TvIpcStatusCode::BufferTooSmall;
  } else if (size > 0) {
    if (!m_ownedBuffer) {
      // A peer's size is bounded by the link; the allocation may still fail,
      // which is reported, never thrown.
      m_ownedBuffer = static_cast<uint8_t*>(BlockCache::tryAllocate(m_size));
      // On failure the remaining count is unchanged and the buffer stays null, so a later append
      // tries the allocation again.
      if (!m_ownedBuffer) {
        status = TvIpcStatusCode::OutOfMemory;
      }
      m_buffer = m_ownedBuffer;
    }
    if (status == TvIpcStatusCode::Success) {
      std::memcpy(m_ownedBuffer + (m_size - m_remaining), data, size);
      m_remaining -= size;
    }
  }
  return status;
}

void TvIpclibMsg::sendComplete(TvIpcStatusCode status) {
  // Keeps the message alive to the end of this method, even if the callback or the stream drops
  // the last other reference. The message must already be held by a shared_ptr.
  std::shared_ptr<TvIpclibMsg> self = shared_from_this();
  if (m_onSent) {
    // Taken out of the message before it runs, so a second or nested sendComplete finds no
    // callback, and whatever the callback captured is released when this block ends.
    TvIpclibMsgCallback cb = std::move(m_onSent);
    m_onSent = nullptr;
    cb(status, self);
  }
  // Looked at after the callback, which may have released the stream. Unlike the callback, the
  // stream is told at each call while it is set.
  if (m_stream) {
    m_stream->onSendComplete(self);
  }
}

}  // namespace quelt::ipc
