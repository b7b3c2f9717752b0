/*
 * Sets up the panic path and runs its first half. Init reads the "coredump/" options and hands the
 * panic switch to TlmCoreDumpImplPosix. Panic then writes the reason to the panic logger, flushes
 * it, and passes the message to the platform code, which ends the process. Flushing has to come
 * before that last step, because nothing after it runs.
 */
#include "tlmCoreDump/tlmCoreDump.h"

#include <mutex>
#include <stdexcept>

#include "tlmLogger/tlmFileSink.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> CoreDumpDiag::s_logger =
    quelt::log::CreateLogger("telemetry::TlmCoreDump");

namespace {
// How long one file sink may take to write out what it holds while the process goes down.
constexpr std::chrono::milliseconds kPanicFlushTimeout{2000};
}  // namespace

void FlushLoggerSinksNow(const std::shared_ptr<quelt::log::Logger>& logger) {
  if (!logger) {
    return;
  }
  for (const auto& sink : logger->GetSinks()) {
    // A file sink is flushed through FlushNow with a time limit, so a stalled disk can not hold up
    // the panic for good. The limit is per sink: two file sinks may take up to 4 seconds together.
    if (auto* fileSink = dynamic_cast<TlmFileSink<char>*>(sink.get())) {
      fileSink->FlushNow(kPanicFlushTimeout);
      continue;
    }
    try {
      sink->Flush();
    } catch (...) {
      // The process is going down; the other sinks still get their chance.
    }
  }
}

std::shared_ptr<TlmCoreDump> TlmCoreDump::s_instance;

std::shared_ptr<TlmCoreDump> TlmCoreDump::GetInstance() {
  static std::once_flag coreDumpOnce;
  std::call_once(coreDumpOnce, [] { s_instance = std::make_shared<TlmCoreDump>(); });
  return s_instance;
}

TlmStatus TlmCoreDump::Init(std::shared_ptr<quelt::config::Storage> settings,
                            std::shared_ptr<quelt::log::LoggerGroup> group,
                            std::shared_ptr<quelt::log::Logger> logger) {
  // Every message of the component reaches its sinks at once.
  CoreDumpDiag::s_logger->SetFlushLevel(quelt::log::Level::Trace);
  // Copied rather than moved, because the same pointer is moved into the option storage further
  // down.
  m_settings = settings;
  m_logger = std::move(logger);
  if (group && !group->HasLogger(CoreDumpDiag::s_logger)) {
    try {
      group->AddLogger(CoreDumpDiag::s_logger);
    } catch (const std::logic_error&) {
      // A member of another group already: it keeps writing there.
    }
  }
  m_options = quelt::config::CreateOptionStorage(std::move(settings), "TlmCoreDump");
  m_options->Define(tlmCoreDump::CoreFilePath);
  m_options->Define(tlmCoreDump::CoreMaxFileCount);
  m_options->Define(tlmCoreDump::PanicWithCoreDump);
  m_options->Define(tlmCoreDump::DumpType);

  const auto dumpType = static_cast<uint32_t>(m_options->ReadValue(tlmCoreDump::DumpType));
  const quelt::PlatformString path = m_options->ReadValue(tlmCoreDump::CoreFilePath);
  const int32_t maxFileCount = m_options->ReadValue(tlmCoreDump::CoreMaxFileCount);
  const int32_t panicWithCore = m_options->ReadValue(tlmCoreDump::PanicWithCoreDump);
  // Until this call stores the switch, a panic exits with 255 whatever the settings say.
  const TlmStatus status = InitCoreDumpInternal(path, maxFileCount, panicWithCore, dumpType);
  QUELT_LOG_INFO(CoreDumpDiag::s_logger, "Initialized");
  return status;
}

TlmStatus TlmCoreDump::InitCoreDumpInternal(const quelt::PlatformString& path, int32_t maxFileCount,
                                            int32_t panicWithCore, uint32_t) {
  return TlmCoreDumpImplPosix::InitCoreDump(path, maxFileCount, panicWithCore);
}

void TlmCoreDump::CoreDump() {}

void TlmCoreDump::Panic(const quelt::PlatformString& message) {
  // Empty before Init and also when the caller of Init gave no panic logger.
  if (m_logger) {
    QUELT_LOG_ERROR(m_logger, "Panic: {}", message);
    // The platform Panic flushes the component logger only, so this logger must be flushed here.
    FlushLoggerSinksNow(m_logger);
  }
  TlmCoreDumpImplPosix::Panic(message);
}

}  // namespace telemetry
