#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

namespace {
constexpr const char* kNames[5] = {"ipc::lib", "ipc::listener", "ipc::link", "ipc::stream",
                                   "ipc::msg"};
}

TvIpcTrace::TvIpcTrace() {
  for (size_t i = 0; i < m_loggers.size(); ++i) {
    m_loggers[i] = quelt::log::CreateLogger(kNames[i], {});
  }
}

std::shared_ptr<TvIpcTrace> TvIpcTrace::getRef() {
  // A reference that owns nothing: the trace lives as long as the process.
  return std::shared_ptr<TvIpcTrace>(std::shared_ptr<void>(), get());
}

TvIpcTrace* TvIpcTrace::get() {
  // Made on first use, from any thread, and never destroyed. Links and streams
  // can be let go on a worker thread while the process exits; their last trace
  // line must not race the destruction of the loggers by the exit handlers.
  static TvIpcTrace* const s_trace = new TvIpcTrace();
  return s_trace;
}

TvIpcTrace::LoggerPtr TvIpcTrace::getLogger(uint32_t id) const {
  return id < m_loggers.size() ? m_loggers[id] : LoggerPtr();
}

TvIpcStatusCode TvIpcTrace::addSink(const SinkPtr& sink) {
  for (const auto& l : m_loggers)
    l->AddSink(sink);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpcTrace::addSink(uint32_t id, const SinkPtr& sink) {
  if (id >= m_loggers.size())
    return TvIpcStatusCode::NotFound;
  m_loggers[id]->AddSink(sink);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpcTrace::removeSink(const SinkPtr& sink) {
  for (const auto& l : m_loggers)
    l->RemoveSink(sink);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpcTrace::removeSink(uint32_t id, const SinkPtr& sink) {
  if (id >= m_loggers.size())
    return TvIpcStatusCode::NotFound;
  m_loggers[id]->RemoveSink(sink);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpcTrace::setLevel(quelt::log::Level level) {
  for (const auto& l : m_loggers)
    l->SetLevel(level);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpcTrace::setLevel(uint32_t id, quelt::log::Level level) {
  if (id >= m_loggers.size())
    return TvIpcStatusCode::NotFound;
  m_loggers[id]->SetLevel(level);
  return TvIpcStatusCode::Success;
}

void TvIpcTrace::clearSinks() {
  for (const auto& l : m_loggers)
    l->ClearSinks();
}

}  // namespace quelt::ipc
