// The log sink that hands the library's log lines to the host's log function.
//
// Each line is the default log line (date, level, thread, logger, source location, text)
// followed by a line feed and a NUL, passed to the host as one text that is valid during the
// call only.
//
// Threads: loggers call Log from any thread; the sink's mutex lets only one call into the
// host's function run at a time. Nothing thrown by formatting escapes, and the host's
// function is C code that does not throw.
#pragma once

#include <mutex>

#include "log/defaultFormatter.h"
#include "log/level.h"
#include "log/sink.h"
#include "orskApi/orskApi.h"

namespace telemetry {

template <typename Char>
class TlmLogCallbackSink;

template <>
class TlmLogCallbackSink<char> final : public quelt::log::Sink {
 public:
  // `function` must not be null.
  TlmLogCallbackSink(TlmLogFunction function, void* userData, quelt::log::Level level);
  ~TlmLogCallbackSink() override;

  void Log(const quelt::log::Message& message) override;

  // Sets the level kept here and the base sink's level.
  void SetSinkLevel(quelt::log::Level level);
  quelt::log::Level GetSinkLevel() const;

 private:
  const TlmLogFunction m_function;
  void* const m_userData;
  quelt::log::Level m_level;
  mutable std::mutex m_mutex;
  quelt::log::DefaultFormatter<char> m_formatter;
};

}  // namespace telemetry
