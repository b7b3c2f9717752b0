// Iteration over the (key, value) pairs of a storage.
//
// A storage's Iterate(key) makes a context of its own kind, wraps it in a
// StorageIterator and advances once, so a fresh iterator already stands on
// the first pair or is at its end. Readers loop while the iterator holds a
// context:
//
//   auto it = storage->Iterate(key);
//   if (it) {
//     for (; !it->IsEnd(); ++*it) { use(it->GetKey(), it->GetValue()); }
//   }
//
// A context ends its sequence with the generic error ERANGE; on that or any
// other error the iterator destroys the context and is at its end. Destroying
// an iterator early is allowed at any point and releases what the context
// holds (for a memory storage: its read lock). An iterator is used by one
// thread at a time; it is movable, not copyable.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include "base/expected.h"
#include "config/key.h"
#include "config/value.h"

namespace quelt::config {

class StorageIteratorContext {
 public:
  virtual ~StorageIteratorContext() = default;

  // The next pair, or an error; std::errc::result_out_of_range is the end.
  virtual expected<std::pair<Key, Value>, std::error_code> ReadNextValue() = 0;
};

class StorageIterator {
 public:
  StorageIterator() = default;
  // Takes the context without advancing.
  explicit StorageIterator(std::unique_ptr<StorageIteratorContext> context)
      : m_context(std::move(context)) {}

  StorageIterator(StorageIterator&&) noexcept = default;
  StorageIterator& operator=(StorageIterator&&) noexcept = default;

  // Takes the context and advances once: the iterator a storage's Iterate
  // returns.
  static StorageIterator Begin(std::unique_ptr<StorageIteratorContext> context);

  // True once the context is gone. Advancing an iterator at its end does
  // nothing.
  bool IsEnd() const noexcept { return m_context == nullptr; }

  // The current pair; meaningful while the iterator is not at its end.
  const Key& GetKey() const noexcept { return m_key; }
  const Value& GetValue() const noexcept { return m_value; }

  StorageIterator& operator++();

 private:
  std::unique_ptr<StorageIteratorContext> m_context;
  Key m_key;
  Value m_value;
};

}  // namespace quelt::config
