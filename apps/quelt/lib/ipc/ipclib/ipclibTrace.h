// Tracing of the IPC library.
//
// TvIpcTrace is the process-wide set of five trace loggers, one per area:
// "ipc::lib", "ipc::listener", "ipc::link", "ipc::stream", "ipc::msg". They
// start without sinks, so nothing is written until a sink is added and the
// area's level raised to trace (6). The set is made on first use and never
// destroyed, so an object let go on any thread, even during exit, may trace;
// getRef gives a reference that owns nothing, for holders that want one.
//
// Lines: "> " opens an operation, "< " closes it with its status, "- " marks a
// step; states and statuses print by name, ids in hex, endpoints lower case.
//
// Thread safety: every operation may be called from any thread; sinks and
// levels are guarded by the loggers themselves.
#pragma once

#include <array>
#include <memory>

#include "ipc/ipclib/ipclibTypes.h"
#include "log/logger.h"

namespace quelt::ipc {

class TvIpcTrace {
 public:
  using LoggerPtr = std::shared_ptr<quelt::log::Logger>;
  using SinkPtr = std::shared_ptr<quelt::log::Sink>;

  static TvIpcTrace* get();
  static std::shared_ptr<TvIpcTrace> getRef();

  const LoggerPtr& getLib() const { return m_loggers[TraceLib]; }
  const LoggerPtr& getListener() const { return m_loggers[TraceListener]; }
  const LoggerPtr& getLink() const { return m_loggers[TraceLink]; }
  const LoggerPtr& getStream() const { return m_loggers[TraceStream]; }
  const LoggerPtr& getMsg() const { return m_loggers[TraceMsg]; }
  // Empty above 4.
  LoggerPtr getLogger(uint32_t id) const;

  TvIpcStatusCode addSink(const SinkPtr& sink);
  TvIpcStatusCode addSink(uint32_t id, const SinkPtr& sink);  // NotFound above 4
  TvIpcStatusCode removeSink(const SinkPtr& sink);
  TvIpcStatusCode removeSink(uint32_t id, const SinkPtr& sink);
  TvIpcStatusCode setLevel(quelt::log::Level level);
  TvIpcStatusCode setLevel(uint32_t id, quelt::log::Level level);
  void clearSinks();

  TvIpcTrace();

 private:
  std::array<LoggerPtr, 5> m_loggers;
};

}  // namespace quelt::ipc

// Writes one trace line on an area's logger when that area admits trace level.
// The test is one atomic load, so a disabled trace costs no formatting.
#define TVIPC_TRACE(area, ...) QUELT_LOG_TRACE(::quelt::ipc::TvIpcTrace::get()->area(), __VA_ARGS__)
