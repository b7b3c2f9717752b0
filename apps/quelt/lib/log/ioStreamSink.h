// A sink that writes formatted lines to an output stream (the console).
//
// Each message is formatted outside the sink's mutex into a local buffer
// with 500 characters of inline storage; the mutex serialises only the write
// of the finished line, followed by one "\n", and Flush. The stream is not
// owned and must outlive the sink; its failures are left to it (a stream set
// to throw may throw out of Log, and the logger then counts the failure).
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "log/formatter.h"
#include "log/sink.h"

namespace quelt::log {

template <typename Mutex = std::mutex, typename Char = char>
class IoStreamSink final : public Sink {
 public:
  IoStreamSink(std::basic_ostream<Char>& stream, std::unique_ptr<Formatter<Char>> formatter)
      : m_stream(&stream), m_formatter(std::move(formatter)) {}

  void Log(const Message& message) override {
    FormatBuffer<Char> line;
    m_formatter->Format(message, line);
    std::lock_guard lock(m_mutex);
    m_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    m_stream->put(Char('\n'));
  }

  void Flush() override {
    std::lock_guard lock(m_mutex);
    m_stream->flush();
  }

 private:
  Mutex m_mutex;
  std::basic_ostream<Char>* m_stream;
  std::unique_ptr<Formatter<Char>> m_formatter;
};

}  // namespace quelt::log
