// A fixed-capacity byte buffer for socket reads and writes.
//
// The buffer is filled from the front (addDataSize after writing into
// getRemainingBufferPtr) and consumed from the front (processDataSize after
// reading getRemainingDataPtr); resetProcessedData moves what is left to the
// start so that the free space is one piece again.
// Invariant: processed <= data <= capacity. Breaking it is a caller's bug.
//
// Allocation: one zero-filled block made at construction. A capacity that
// cannot be allocated leaves the buffer with capacity 0 (isValid() false); it
// never throws.
//
// Thread safety: none; one owner at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace quelt::ipc {

class TvIpclibLinkBufferUdsPosix {
 public:
  explicit TvIpclibLinkBufferUdsPosix(uint32_t capacity);

  bool isValid() const { return m_bytes != nullptr || m_bufferSize == 0; }

  void reset();
  void resetProcessedData();

  uint32_t getRemainingDataSize() const { return m_dataSize - m_processedPos; }
  uint8_t* getRemainingDataPtr() const;
  uint32_t getRemainingBufferSize() const { return m_bufferSize - m_dataSize; }
  uint8_t* getRemainingBufferPtr() const;

  void processDataSize(uint32_t n);
  void addDataSize(uint32_t n);

  uint32_t getBufferSize() const { return m_bufferSize; }
  uint8_t* getBufferPtr() const { return m_bytes.get(); }
  uint32_t getDataSize() const { return m_dataSize; }

 private:
  uint32_t m_bufferSize = 0;
  uint32_t m_dataSize = 0;
  uint32_t m_processedPos = 0;
  std::unique_ptr<uint8_t[]> m_bytes;
};

}  // namespace quelt::ipc
