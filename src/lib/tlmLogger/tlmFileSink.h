// The sink through which every logger of the process writes to the rotating
// log files.
//
// Logging threads only format a message and queue the line; a writer thread
// of the sink's own wakes once a second, takes every queued line and writes
// the batch through the file writer (FileLoggerLib).
//
// Contract:
//  1. Log formats on the caller's thread and takes the queue lock only to
//     append one line: it never waits for file output. It never throws.
//  2. The queue is bounded (kMaxQueuedLines lines, kMaxQueuedBytes bytes). A
//     line that does not fit is dropped and counted; the writer then writes
//     one line saying how many went. A queue that reaches a quarter of either
//     bound wakes the writer early, so a busy process is not held to what one
//     second's worth of queue can take.
//  3. Lines reach the files in the order in which Log was called (per
//     thread; calls racing on different threads are ordered by the lock).
//  4. Files are flushed no later than the third cycle after a line was
//     written (whether or not later cycles have lines), on Flush at the next
//     cycle, and at stop. Flush only asks: it neither waits nor wakes.
//  5. FlushNow writes what is queued and flushes the files before it returns,
//     from any thread (not from a signal handler, and not from inside a sink
//     or formatter call); it waits at most its timeout for a batch the writer
//     thread is writing.
//  6. SetLevel and UpdateLogPolicy may run while the writer writes; they wait
//     for the batch in progress.
//  7. Start once; Stop (also run by the destructor) writes what was queued up
//     to the writer's last cycle, flushes, ends the thread and closes the
//     files with the closing text. Lines logged after that are discarded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platformString.h"
#include "log/formatter.h"
#include "log/message.h"
#include "log/sink.h"
#include "tlmLogger/fileLib/fileLoggerLib.h"

namespace telemetry {

// A copy of a log message that owns its logger name and text, held in one
// buffer (name, NUL, text, NUL): inside the object up to kInlineSize bytes,
// on the heap beyond that, so a message of any length is copied whole. Wide
// text becomes narrow UTF-8; text that does not convert becomes empty.
template <std::size_t Size>
class BasicBufferedMessage {
 public:
  static constexpr std::size_t kInlineSize = Size - 88;

  explicit BasicBufferedMessage(const quelt::log::Message& message) : m_message(message) {
    std::string converted;
    std::string_view text;
    if (message.encoding == quelt::log::MessageEncoding::Wide) {
      auto utf8 = quelt::ConvertWideToUtf8(message.WideText(), quelt::ConvertStringMode::Replace);
      if (utf8) {
        converted = std::move(*utf8);
      }
      text = converted;
    } else {
      text = message.NarrowText();
    }
    const std::string_view name = message.loggerName;
    const std::size_t needed = name.size() + 1 + text.size() + 1;
    char* buffer = m_inline;
    if (needed > kInlineSize) {
      m_heap = std::make_unique<char[]>(needed);
      buffer = m_heap.get();
    }
    if (!name.empty()) {
      std::memcpy(buffer, name.data(), name.size());
    }
    buffer[name.size()] = '\0';
    char* textStart = buffer + name.size() + 1;
    if (!text.empty()) {
      std::memcpy(textStart, text.data(), text.size());
    }
    textStart[text.size()] = '\0';
    m_message.loggerName = std::string_view(buffer, name.size());
    m_message.encoding = quelt::log::MessageEncoding::Narrow;
    m_message.text = textStart;
    m_message.textSize = text.size();
  }

  BasicBufferedMessage(const BasicBufferedMessage&) = delete;
  BasicBufferedMessage& operator=(const BasicBufferedMessage&) = delete;

  const quelt::log::Message& Get() const noexcept { return m_message; }

 private:
  quelt::log::Message m_message;
  std::unique_ptr<char[]> m_heap;
  char m_inline[kInlineSize];
};

template <typename Char>
class TlmFileSink;

template <>
class TlmFileSink<char> final : public quelt::log::Sink {
 public:
  static constexpr std::size_t kMaxQueuedLines = 65536;
  static constexpr std::size_t kMaxQueuedBytes = 32 * 1048576;
  static constexpr std::chrono::milliseconds kCycle{1000};

  // Sizes in bytes, age in seconds. Nothing is started yet.
  TlmFileSink(quelt::PlatformString folder, quelt::PlatformString fileName, int maxNumFiles,
              std::uint64_t maxFileSize, std::uint64_t maxTraceFileSize, std::uint64_t maxFileAge,
              quelt::log::Level level, bool useLatestFile,
              std::unique_ptr<quelt::log::Formatter<char>> formatter, std::string_view openMessage,
              std::string_view closeMessage, bool session,
              FileMgmtEnvironment environment = FileMgmtEnvironment::System());
  ~TlmFileSink() override;

  void Log(const quelt::log::Message& message) override;
  void Flush() override;

  // The sink level and the file writer's level. Call it on the sink itself:
  // the base class's SetLevel changes only the sink level.
  void SetLevel(quelt::log::Level level);
  // New limits (0 keeps one) and level for the file writer; the sink level
  // stays.
  void UpdateLogPolicy(int maxNumFiles, std::int64_t maxFileSize, std::int64_t maxTraceFileSize,
                       std::int64_t maxFileAge, quelt::log::Level level, bool useLatestFile);

  // Starts the file writer, then the writer thread. False when the thread
  // exists already, or the writer or the thread cannot start.
  bool Start();
  bool IsRunning() const noexcept { return m_running.load(); }
  void Stop();

  // See rule 5. False when the sink is not running or the wait ran out.
  bool FlushNow(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // The file writer's policy in force, limits validated.
  LoggerPolicy GetWriterPolicy() const { return m_fileLogger.GetPolicy(); }

  // Lines refused by the full queue since construction.
  std::uint64_t GetDroppedLineCount() const noexcept { return m_droppedTotal.load(); }

  // For tests: start only the file writer, then drive the writer's cycles by
  // hand.
  bool StartWithoutThreadForTest();
  void RunCycleForTest() { RunCycle(); }

 private:
  void SinkThread();
  // One cycle of the writer: take the queue, write it, flush when due.
  // Returns whether the sink is still to run.
  bool RunCycle();
  // Takes the queue (and the drop count) into m_batch. Under m_writeGate.
  bool TakeQueue();
  LogLine MakeLine(const quelt::log::Message& message) const;

  mutable std::mutex m_queueMutex;
  std::condition_variable m_queueCondition;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_flushRequested{false};
  std::vector<LogLine> m_queue;  // guarded by m_queueMutex
  std::size_t m_queuedBytes = 0;      // guarded by m_queueMutex
  std::uint64_t m_droppedPending = 0;  // guarded by m_queueMutex; not yet reported
  bool m_wakeRequested = false;        // guarded by m_queueMutex
  std::atomic<std::uint64_t> m_droppedTotal{0};
  std::thread m_thread;
  std::unique_ptr<quelt::log::Formatter<char>> m_formatter;
  FileLoggerLib m_fileLogger;

  // Held by whoever takes and writes a batch (the writer thread, FlushNow),
  // so batches reach the files in queue order. A flag under a mutex rather
  // than a timed mutex, so that a bounded wait needs no timed lock.
  class WriteGate {
   public:
    // Waits for the gate, at most `timeout` when given; true when held.
    bool Acquire(std::optional<std::chrono::milliseconds> timeout);
    void Release();

   private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_held = false;
  };
  struct GateRelease {
    WriteGate& gate;
    ~GateRelease() { gate.Release(); }
  };
  // Writes and empties m_batch. Under m_writeGate.
  void WriteBatch() noexcept;
  WriteGate m_writeGate;
  std::vector<LogLine> m_batch;  // guarded by m_writeGate
  int m_unflushedCycles = 0;     // guarded by m_writeGate; 0: nothing unflushed
};

}  // namespace telemetry
