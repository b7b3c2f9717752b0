/*
 * Delivers messages from a logger to its sinks and keeps the cached effective level that lets
 * disabled calls return early. An enabled call is formatted into a local buffer by FormatAndLog,
 * then SinkLog stamps it and calls the sinks under the shared lock. Changes to the level or the
 * sink list end in RecomputeEffectiveLevel, which locks m_sinkMutex itself, so the exclusive lock
 * must be released before it is called.
 */
#include "log/logger.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "base/threadLocal.h"
#include "log/formatter.h"

namespace quelt::log {

namespace {

// The kernel's id of this thread, asked once. A forked child is the thread
// that called fork(), so only that thread's cached id needs to be forgotten.
constinit ThreadLocal<std::uint64_t> t_threadId;

// Runs in the child after fork(); without it the child would stamp its messages with the parent's
// thread id.
void ForgetThreadIdInChild() {
  t_threadId.Set(0);
}

[[maybe_unused]] const int s_atforkRegistered =
    pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

Logger::Logger(PrivateTag, PlatformString name, std::vector<std::shared_ptr<Sink>> sinks)
    : m_name(std::move(name)) {
  m_sinks.reserve(sinks.size());
  for (auto& sink : sinks) {
    // The first occurrence fixes the position: {a, null, b, a} becomes {a, b}. SinkLog
    // dereferences entries untested and relies on null being kept out.
    if (sink && std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
      m_sinks.push_back(std::move(sink));
    }
  }
  RecomputeEffectiveLevel();
}

void Logger::SetLevel(Level level) {
  m_level.store(level, std::memory_order_relaxed);
  RecomputeEffectiveLevel();
}

void Logger::SetFlushLevel(Level level) noexcept {
  m_flushLevel.store(level, std::memory_order_relaxed);
}

void Logger::AddSink(std::shared_ptr<Sink> sink) {
  if (!sink) {
    return;
  }
  {
    std::unique_lock lock(m_sinkMutex);
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
      m_sinks.push_back(std::move(sink));
    }
  }
  RecomputeEffectiveLevel();
}

void Logger::RemoveSink(const std::shared_ptr<Sink>& sink) {
  {
    std::unique_lock lock(m_sinkMutex);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
  }
  RecomputeEffectiveLevel();
}

void Logger::ClearSinks() {
  std::vector<std::shared_ptr<Sink>> released;
  {
    std::unique_lock lock(m_sinkMutex);
    released.swap(m_sinks);
  }
  RecomputeEffectiveLevel();
  // A sink whose last holder was this logger dies here, outside the lock.
}

std::vector<std::shared_ptr<Sink>> Logger::GetSinks() const {
  std::shared_lock lock(m_sinkMutex);
  return m_sinks;
}

// The shared lock keeps the list still but admits several callers, so the second mutex orders
// their stores. At level Debug without sinks the result is Disabled; after the first AddSink it is
// Debug.
void Logger::RecomputeEffectiveLevel() {
  std::shared_lock lock(m_sinkMutex);
  std::lock_guard recompute(m_recomputeMutex);
  const Level level = m_sinks.empty() ? Level::Disabled : m_level.load(std::memory_order_relaxed);
  m_effectiveLevel.store(level, std::memory_order_relaxed);
}

void Logger::FormatAndLog(Level level, const SourceLocation& location, std::string_view format,
                          fmt::format_args args) noexcept {
  try {
    FormatBuffer<char> buffer;
    try {
      fmt::vformat_to(fmt::appender(buffer), fmt::string_view(format.data(), format.size()), args);
    } catch (const std::exception& e) {
      // Deliver what the caller meant to say rather than nothing.
      m_failures.fetch_add(1, std::memory_order_relaxed);
      // Formatting may have written part of the text before it threw; dropping that part lets the
      // format string appear once and whole.
      buffer.clear();
      buffer.append(format.data(), format.data() + format.size());
      fmt::format_to(fmt::appender(buffer), " [format error: {}]", e.what());
    }
    // The terminator is stored but not counted: "abc" is passed on with size 3. It takes one of
    // the 500 inline characters, so 499 remain for text.
    buffer.push_back('\0');
    SinkLog(level, location, MessageEncoding::Narrow, buffer.data(), buffer.size() - 1);
  } catch (...) {
    m_failures.fetch_add(1, std::memory_order_relaxed);
  }
}

void Logger::SinkLog(Level level, const SourceLocation& location, MessageEncoding encoding,
                     const void* text, std::uint64_t size) noexcept {
  Message message;
  message.level = level;
  message.loggerName = m_name;
  message.encoding = encoding;
  message.text = text;
  message.textSize = size;
  message.location = location;
  message.timestamp = PlatformGetTimestamp();
  message.threadId = PlatformGetCurrentThreadId();

  // With flush level Error (2), a Panic (1) message flushes and a Warn (3) message does not.
  const bool flush = LevelPasses(m_flushLevel.load(std::memory_order_relaxed), level);
  std::shared_lock lock(m_sinkMutex);
  for (const auto& sink : m_sinks) {
    if (LevelPasses(sink->GetLevel(), level)) {
      try {
        sink->Log(message);
      } catch (...) {
        m_failures.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (flush) {
      // Flush has its own try, so a sink whose Log threw is still flushed; one message can thus
      // add two failures per sink.
      try {
        sink->Flush();
      } catch (...) {
        m_failures.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

std::shared_ptr<Logger> CreateLogger(PlatformString name,
                                     std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<Logger>(Logger::PrivateTag{}, std::move(name), std::move(sinks));
}

std::uint64_t PlatformGetTimestamp() noexcept {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_usec);
}

std::uint64_t PlatformGetCurrentThreadId() noexcept {
  std::uint64_t id = t_threadId.Get();
  // Zero marks an id that has not been fetched yet, or was forgotten after a fork.
  if (id == 0) {
    id = static_cast<std::uint64_t>(gettid());
    t_threadId.Set(id);
  }
  return id;
}

SystemClockMicroseconds PlatformTimestampToSystemClock(std::uint64_t timestamp) noexcept {
  return SystemClockMicroseconds(
      std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(timestamp)));
}

}  // namespace quelt::log
