// One log record on its way from a logger to its sinks.
//
// A Message is built on the logging thread's stack for one call and handed to
// every sink by constant reference. It owns nothing: the logger name, the text
// and the location's strings belong to the caller, so a sink that keeps
// anything past its Log call copies it.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/level.h"
#include "log/sourceLocation.h"

namespace quelt::log {

// The code unit of a message text.
enum class MessageEncoding : std::uint8_t {
  Narrow = 0,  // bytes: UTF-8 or the locale's multibyte text
  Wide = 1,    // wchar_t code units
};

struct Message {
  Level level = Level::Info;
  std::string_view loggerName;
  MessageEncoding encoding = MessageEncoding::Narrow;
  // First code unit of the text; a zero code unit follows the last one when
  // the message comes from a logger.
  const void* text = nullptr;
  std::uint64_t textSize = 0;  // code units, without the terminating zero
  SourceLocation location;
  std::uint64_t timestamp = 0;  // microseconds since the Unix epoch, wall clock
  std::uint64_t threadId = 0;   // the kernel's id of the logging thread

  std::string_view NarrowText() const noexcept {
    return {static_cast<const char*>(text), static_cast<std::size_t>(textSize)};
  }
  std::wstring_view WideText() const noexcept {
    return {static_cast<const wchar_t*>(text), static_cast<std::size_t>(textSize)};
  }
};

}  // namespace quelt::log
