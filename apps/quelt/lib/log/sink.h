// Where log messages go.
//
// A Sink receives the messages that pass its own level (initially Trace, so
// everything). Loggers call Log and Flush from any number of threads at
// once, holding their sink list lock shared: an implementation must be safe
// for concurrent calls, must not block for long, and must not change the sink
// list of the logger that is calling it. An exception thrown by Log or Flush
// is caught and counted by the logger; sinks of this system swallow their own
// write errors.
#pragma once

#include <atomic>

#include "log/level.h"
#include "log/message.h"

namespace quelt::log {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Log(const Message& message) = 0;
  virtual void Flush() {}

  Level GetLevel() const noexcept { return m_level.load(std::memory_order_relaxed); }
  // Returns the level held before.
  Level SetLevel(Level level) noexcept { return m_level.exchange(level); }

 protected:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

 private:
  std::atomic<Level> m_level{Level::Trace};
};

}  // namespace quelt::log
