// Turning one log message into one line of text.
//
// A Formatter appends the rendering of a message to a character buffer that
// holds 500 characters before it allocates; it adds no line end (sinks do).
// Format is const and called from many threads at once.
#pragma once

#include <fmt/format.h>

#include "log/message.h"

namespace quelt::log {

inline constexpr std::size_t kFormatBufferInlineSize = 500;

template <typename Char>
using FormatBuffer = fmt::basic_memory_buffer<Char, kFormatBufferInlineSize>;

template <typename Char>
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Message& message, FormatBuffer<Char>& buffer) const = 0;
};

}  // namespace quelt::log
