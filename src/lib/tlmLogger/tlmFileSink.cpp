/*
 * Formats log messages on the calling thread and hands them to the file logger in batches. Log
 * puts each line in a bounded queue; the sink thread wakes on a timer or early, swaps the queue
 * for the batch and writes it. FlushNow does the same work on its caller's thread. m_queueMutex
 * guards the queue and its counters, while the write gate lets one thread at a time use the batch;
 * the gate is taken first, then the mutex. Stop ends the thread before it stops the file logger.
 */
#include "tlmLogger/tlmFileSink.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "log/logger.h"

namespace telemetry {

namespace {

constexpr std::size_t kReservedLines = 1024;
// Waking at a quarter of either limit leaves room for new lines while the writer gets going.
constexpr std::size_t kWakeLines = TlmFileSink<char>::kMaxQueuedLines / 4;
constexpr std::size_t kWakeBytes = TlmFileSink<char>::kMaxQueuedBytes / 4;
constexpr std::string_view kSinkName = "telemetry::TlmFileSink";

LoggerPolicy MakePolicy(quelt::PlatformString folder, quelt::PlatformString fileName,
                        int maxNumFiles, std::uint64_t maxFileSize,
                        std::uint64_t maxTraceFileSize, std::uint64_t maxFileAge,
                        quelt::log::Level level, bool useLatestFile) {
  LoggerPolicy policy;
  policy.level = level;
  policy.maxNumFiles = maxNumFiles;
  policy.maxFileSize = maxFileSize;
  policy.maxTraceFileSize = maxTraceFileSize;
  policy.maxFileAge = maxFileAge;
  policy.useLatestFile = useLatestFile;
  policy.folder = std::move(folder);
  policy.fileName = std::move(fileName);
  return policy;
}

}  // namespace

TlmFileSink<char>::TlmFileSink(quelt::PlatformString folder, quelt::PlatformString fileName,
                               int maxNumFiles, std::uint64_t maxFileSize,
                               std::uint64_t maxTraceFileSize, std::uint64_t maxFileAge,
                               quelt::log::Level level, bool useLatestFile,
                               std::unique_ptr<quelt::log::Formatter<char>> formatter,
                               std::string_view openMessage, std::string_view closeMessage,
                               bool session, FileMgmtEnvironment environment)
    : m_formatter(std::move(formatter)),
      m_fileLogger(MakePolicy(std::move(folder), std::move(fileName), maxNumFiles, maxFileSize,
                              maxTraceFileSize, maxFileAge, level, useLatestFile),
                   openMessage, closeMessage, session, std::move(environment)) {
  // TakeQueue swaps the two vectors, so each serves as the queue in turn and needs the same room.
  m_queue.reserve(kReservedLines);
  m_batch.reserve(kReservedLines);
  SetLevel(level);
}

// A std::thread that is still joinable when destroyed ends the program, so it is joined here
// first.
TlmFileSink<char>::~TlmFileSink() { Stop(); }

// Touches no queue state, so Log can format outside the lock. The size counts the newline but not
// the terminating null: "abc" gives size 4 in a buffer of 5.
LogLine TlmFileSink<char>::MakeLine(const quelt::log::Message& message) const {
  BasicBufferedMessage<4096> copy(message);
  quelt::log::FormatBuffer<char> buffer;
  m_formatter->Format(copy.Get(), buffer);
  buffer.push_back('\n');
  const std::size_t size =
      std::min<std::size_t>(buffer.size(), std::numeric_limits<std::int32_t>::max() - 1);
  LogLine line;
  line.text = std::make_unique<char[]>(size + 1);
  std::memcpy(line.text.get(), buffer.data(), size);
  line.size = static_cast<std::int32_t>(size);
  line.level = message.level;
  return line;
}

void TlmFileSink<char>::Log(const quelt::log::Message& message) {
  LogLine line;
  try {
    line = MakeLine(message);
  } catch (...) {
    // Out of memory or a formatter fault: the line is lost, and counted.
    std::lock_guard lock(m_queueMutex);
    // TakeQueue zeroes the pending count when it reports the gap; the total keeps adding up.
    ++m_droppedPending;
    ++m_droppedTotal;
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(m_queueMutex);
    const auto size = static_cast<std::size_t>(line.size);
    if (m_queue.size() >= kMaxQueuedLines || m_queuedBytes + size > kMaxQueuedBytes) {
      ++m_droppedPending;
      ++m_droppedTotal;
      return;  // the line is freed outside the lock
    }
    try {
      m_queue.push_back(std::move(line));
    } catch (...) {
      ++m_droppedPending;
      ++m_droppedTotal;
      return;
    }
    m_queuedBytes += size;
    // The flag limits the wake-ups to one for each batch; TakeQueue clears it.
    if (!m_wakeRequested && (m_queue.size() >= kWakeLines || m_queuedBytes >= kWakeBytes)) {
      m_wakeRequested = true;
      wake = true;
    }
  }
  if (wake) {
    m_queueCondition.notify_one();
  }
}

// Leaves a request and wakes nobody: the next cycle picks it up. FlushNow is the call that waits
// for the result.
void TlmFileSink<char>::Flush() { m_flushRequested.store(true); }

void TlmFileSink<char>::SetLevel(quelt::log::Level level) {
  quelt::log::Sink::SetLevel(level);
  LoggerPolicy policy;
  policy.level = level;
  m_fileLogger.UpdateLogPolicy(policy);
}

void TlmFileSink<char>::UpdateLogPolicy(int maxNumFiles, std::int64_t maxFileSize,
                                        std::int64_t maxTraceFileSize, std::int64_t maxFileAge,
                                        quelt::log::Level level, bool useLatestFile) {
  m_fileLogger.UpdateLogPolicy(MakePolicy({}, {}, maxNumFiles,
                                          static_cast<std::uint64_t>(maxFileSize),
                                          static_cast<std::uint64_t>(maxTraceFileSize),
                                          static_cast<std::uint64_t>(maxFileAge), level,
                                          useLatestFile));
}

bool TlmFileSink<char>::Start() {
  if (m_thread.joinable() || !m_fileLogger.Start()) {
    return false;
  }
  // Set before the thread exists, because a thread that saw false would end after its first cycle.
  m_running.store(true);
  try {
    m_thread = std::thread(&TlmFileSink<char>::SinkThread, this);
  } catch (...) {
    m_running.store(false);
    m_fileLogger.Stop();
    return false;
  }
  return true;
}

bool TlmFileSink<char>::StartWithoutThreadForTest() {
  if (m_thread.joinable() || !m_fileLogger.Start()) {
    return false;
  }
  m_running.store(true);
  return true;
}

void TlmFileSink<char>::Stop() {
  m_flushRequested.store(true);
  {
    // Changing the flag under the mutex keeps the thread from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(m_queueMutex);
    m_running.store(false);
  }
  m_queueCondition.notify_one();
  if (m_thread.joinable()) {
    // The last cycle still writes and flushes, so the file logger may stop only after the join.
    m_thread.join();
  }
  m_fileLogger.Stop();
}

void TlmFileSink<char>::SinkThread() {
  std::unique_lock lock(m_queueMutex);
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + kCycle;
    m_queueCondition.wait_until(lock, deadline,
                                [this] { return !m_running.load() || m_wakeRequested; });
    // RunCycle locks the same mutex in TakeQueue, so it must be free here.
    lock.unlock();
    if (!RunCycle()) {
      return;
    }
    lock.lock();
  }
}

// The caller holds the write gate and m_batch is empty. The running flag is read under the same
// lock as the swap, so a false result means that the lines queued before the stop have been taken.
bool TlmFileSink<char>::TakeQueue() {
  std::uint64_t dropped = 0;
  bool running = false;
  {
    std::lock_guard lock(m_queueMutex);
    running = m_running.load();
    if (!m_queue.empty()) {
      m_queue.swap(m_batch);  // the queue keeps the batch's empty storage
      m_queuedBytes = 0;
    }
    dropped = std::exchange(m_droppedPending, 0);
    m_wakeRequested = false;
  }
  if (dropped > 0) {
    // Said where the gap is: after the lines that were queued before it.
    const std::string text =
        fmt::format("Dropped {} log lines: the log queue was full.", dropped);
    quelt::log::Message notice;
    notice.level = quelt::log::Level::Warn;
    notice.loggerName = kSinkName;
    notice.text = text.data();
    notice.textSize = text.size();
    notice.timestamp = quelt::log::PlatformGetTimestamp();
    notice.threadId = quelt::log::PlatformGetCurrentThreadId();
    try {
      m_batch.push_back(MakeLine(notice));
    } catch (...) {
    }
  }
  return running;
}

// No timeout means waiting without limit; false comes back only when a timeout runs out. The gate
// is not reentrant: a holder that asks again waits for itself.
bool TlmFileSink<char>::WriteGate::Acquire(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(m_mutex);
  if (timeout) {
    if (!m_idle.wait_for(lock, *timeout, [this] { return !m_held; })) {
      return false;
    }
  } else {
    m_idle.wait(lock, [this] { return !m_held; });
  }
  m_held = true;
  return true;
}

void TlmFileSink<char>::WriteGate::Release() {
  {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  m_idle.notify_all();
}

bool TlmFileSink<char>::RunCycle() {
  m_writeGate.Acquire(std::nullopt);
  GateRelease release{m_writeGate};
  const bool running = TakeQueue();
  const bool flushRequested = m_flushRequested.exchange(false);
  const bool wrote = !m_batch.empty();
  if (wrote) {
    WriteBatch();
  }
  // Idle cycles count too: a write sets 1, the next two cycles make 2 and 3, and at 3 the file is
  // flushed, even if no more lines follow.
  if (m_unflushedCycles > 0) {
    ++m_unflushedCycles;
  } else if (wrote) {
    m_unflushedCycles = 1;
  }
  if (flushRequested || m_unflushedCycles >= 3 || !running) {
    m_fileLogger.FlushLogFile();
    m_unflushedCycles = 0;
  }
  return running;
}

void TlmFileSink<char>::WriteBatch() noexcept {
  try {
    m_fileLogger.Process(m_batch);
  } catch (...) {
    // Out of memory inside the writer: this batch is lost, the next goes on.
  }
  // Cleared after a failure as well: leftover lines would be swapped into the queue and written
  // later. The storage is kept for reuse.
  m_batch.clear();
}

// The timeout covers the wait for the gate, not the writing that follows.
bool TlmFileSink<char>::FlushNow(std::chrono::milliseconds timeout) {
  if (!m_running.load()) {
    return false;
  }
  if (!m_writeGate.Acquire(timeout)) {
    return false;
  }
  GateRelease release{m_writeGate};
  TakeQueue();
  WriteBatch();
  m_unflushedCycles = 0;
  return m_fileLogger.FlushLogFile();
}

}  // namespace telemetry
