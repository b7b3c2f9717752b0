#include "config/storageIterator.h"

namespace quelt::config {

StorageIterator StorageIterator::Begin(std::unique_ptr<StorageIteratorContext> context) {
  StorageIterator iterator(std::move(context));
  ++iterator;
  return iterator;
}

StorageIterator& StorageIterator::operator++() {
  if (!m_context) {
    return *this;
  }
  auto next = m_context->ReadNextValue();
  if (next) {
    m_key = std::move(next->first);
    m_value = std::move(next->second);
  } else {
    // The regular end or a failure: either way the sequence is over.
    m_context.reset();
  }
  return *this;
}

}  // namespace quelt::config
