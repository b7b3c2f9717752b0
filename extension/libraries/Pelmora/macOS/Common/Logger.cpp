#include "Common/Logger.h"

#include <os/log.h>
#include <stdio.h>

#include "Common/cString.h"

namespace Pelmora {

namespace {

os_log_type_t UnifiedLogType(uint32_t level) {
  switch (level) {
    case 0:
    case 1:
      return OS_LOG_TYPE_DEBUG;
    case 2:
      return OS_LOG_TYPE_INFO;
    case 3:
    case 4:
    case 5:
      return OS_LOG_TYPE_ERROR;
    default:
      return OS_LOG_TYPE_DEFAULT;
  }
}

// The formats are the module's own; each front adds its level.
void Front(uint32_t level, const char* format, va_list arguments) {
  Logger::shared().log(level, formatMessage(format, arguments));
}

}  // namespace

std::optional<LogLevel> toLogLevel(uint32_t number) {
  if (number > static_cast<uint32_t>(LogLevel::critical)) {
    return std::nullopt;
  }
  return static_cast<LogLevel>(number);
}

std::string formatMessage(const char* format, va_list arguments) {
  if (format == nullptr) {
    return {};
  }
  std::string plain;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      plain.append("%%");
      ++p;
    } else if (p[0] == '%' && p[1] == '@') {
      plain.append("%s");
      ++p;
    } else {
      plain.push_back(*p);
    }
  }
  va_list sizing;
  va_copy(sizing, arguments);
  const int length = vsnprintf(nullptr, 0, plain.c_str(), sizing);
  va_end(sizing);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), plain.c_str(), arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

Logger& Logger::shared() {
  // Never destroyed: sources may log from their queues while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::registerLogs(logs_collector_t collector) {
  m_collector.store(collector, std::memory_order_release);
  if (collector != nullptr) {
    collector(1, libPelmoraSubsystem, "Successfully registered logs collector.");
  }
}

void Logger::unregisterLogsCollector() {
  m_collector.store(nullptr, std::memory_order_release);
  logNative(1, libPelmoraSubsystem, "", "Successfully unregistered logs collector.");
}

void Logger::log(uint32_t level, std::string_view message) {
  if (logs_collector_t collector = m_collector.load(std::memory_order_acquire)) {
    const std::string text = validUtf8(message);
    collector(level, libPelmoraSubsystem, text.c_str());
    return;
  }
  logNative(level, libPelmoraSubsystem, "", message);
}

void Logger::logNative(uint32_t level, std::string_view subsystem, std::string_view category,
                       std::string_view message) {
  const std::string subsystemText(subsystem);
  const std::string categoryText(category);
  const std::string messageText(message);
  os_log_t handle = os_log_create(subsystemText.c_str(), categoryText.c_str());
  os_log_with_type(handle, UnifiedLogType(level), "%{public}s", messageText.c_str());
  os_release(handle);
}

#define PELMORA_LOG_FRONT(name, level)      \
  void Logger::name(const char* format, ...) { \
    va_list arguments;                      \
    va_start(arguments, format);            \
    Front(level, format, arguments);        \
    va_end(arguments);                      \
  }

PELMORA_LOG_FRONT(logVerbose, 0)
PELMORA_LOG_FRONT(logDebug, 1)
PELMORA_LOG_FRONT(logInfo, 2)
PELMORA_LOG_FRONT(logWarning, 3)
PELMORA_LOG_FRONT(logError, 4)
PELMORA_LOG_FRONT(logCritical, 5)

#undef PELMORA_LOG_FRONT

void Logger::logErrorV(const char* format, va_list arguments) { Front(4, format, arguments); }
void Logger::logInfoV(const char* format, va_list arguments) { Front(2, format, arguments); }
void Logger::logDebugV(const char* format, va_list arguments) { Front(1, format, arguments); }

}  // namespace Pelmora
