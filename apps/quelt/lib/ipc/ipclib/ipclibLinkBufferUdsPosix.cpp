/*
 * Keeps unread bytes between m_processedPos and m_dataSize in one fixed block. Consuming only
 * moves the first position, so the space in front becomes writable again only after
 * resetProcessedData or reset.
 */
#include "ipc/ipclib/ipclibLinkBufferUdsPosix.h"

#include <cassert>
#include <cstring>
#include <new>

namespace quelt::ipc {

TvIpclibLinkBufferUdsPosix::TvIpclibLinkBufferUdsPosix(uint32_t capacity) {
  if (capacity == 0) {
    return;
  }
  m_bytes.reset(new (std::nothrow) uint8_t[capacity]());
  // The capacity is recorded only once the block exists, so after a failed allocation both pointer
  // getters return null.
  if (m_bytes) {
    m_bufferSize = capacity;
  }
}

void TvIpclibLinkBufferUdsPosix::reset() {
  if (m_bytes) {
    std::memset(m_bytes.get(), 0, m_bufferSize);
  }
  m_dataSize = 0;
  m_processedPos = 0;
}

void TvIpclibLinkBufferUdsPosix::resetProcessedData() {
  if (m_processedPos == 0) {
    return;
  }
  // With 100 bytes held and 30 processed, 70 move to the front and bytes 70 to 99 are zeroed. The
  // two ranges can overlap, hence memmove.
  const uint32_t left = m_dataSize - m_processedPos;
  if (left > 0) {
    std::memmove(m_bytes.get(), m_bytes.get() + m_processedPos, left);
  }
  std::memset(m_bytes.get() + left, 0, m_dataSize - left);
  m_dataSize = left;
  m_processedPos = 0;
}

uint8_t* TvIpclibLinkBufferUdsPosix::getRemainingDataPtr() const {
  return getRemainingDataSize() == 0 ? nullptr : m_bytes.get() + m_processedPos;
}

uint8_t* TvIpclibLinkBufferUdsPosix::getRemainingBufferPtr() const {
  return getRemainingBufferSize() == 0 ? nullptr : m_bytes.get() + m_dataSize;
}

void TvIpclibLinkBufferUdsPosix::processDataSize(uint32_t n) {
  assert(n <= getRemainingDataSize());
  m_processedPos += n;
}

void TvIpclibLinkBufferUdsPosix::addDataSize(uint32_t n) {
  assert(n <= getRemainingBufferSize());
  m_dataSize += n;
}

}  // namespace quelt::ipc
