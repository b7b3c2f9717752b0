#include "Skimbel/skimbel.h"

#include <CoreFoundation/CFNotificationCenter.h>

#include <charconv>
#include <system_error>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/fileAccess.h"
#include "base/fixedPath.h"

namespace skimbel {

using Pelmora::Logger;
using Pelmora::LogLevel;

Skimbel::Skimbel(AppUnresponsiveProvider::Clock clock, std::optional<uid_t> agentUser)
    : m_appUnresponsiveEventsNotifier(AppUnresponsiveEventsNotifier::create(std::move(clock))),
      m_displayEventsNotifier(agentUser) {}

bool Skimbel::parseEnableFlag(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit, so "+-1" is refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
      return false;
    }
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value != 0;
}

void Skimbel::start() {
  loadEnableSetting();
  if (!m_vasqEnabled) {
    Logger::logInfo("VASQ is not enabled, won't start detecting");
    return;
  }
  loadConfiguration();
  m_appUnresponsiveEventsNotifier->startDetecting(m_configuration.AppUnresponsiveCounter);
  m_displayEventsNotifier.start();
}

void Skimbel::stop() {
  m_appUnresponsiveEventsNotifier->stopDetecting();
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(),
                                          &m_displayEventsNotifier);
  Logger::logInfo("Skimbel stop running");
}

void Skimbel::loadEnableSetting() {
  const std::string path = quelt::FixedPath(enableFlagPath);
  std::error_code error;
  const std::optional<std::string> text = Pelmora::readRegularFile(path, kMaxFlagBytes, &error);
  if (!text && error == std::errc::file_too_large) {
    // Longer than any plain 64-bit integer can be written.
    m_vasqEnabled = false;
    return;
  }
  if (!text || !Pelmora::isValidUtf8(*text)) {
    Logger::shared().log(LogLevel::error,
                         "Error: Failed to load the VASQ enable setting " + path + ".");
    return;
  }
  m_vasqEnabled = parseEnableFlag(*text);
}

void Skimbel::loadConfiguration() {
  if (!m_configParser.loadSettings()) {
    return;
  }
  const std::optional<int64_t> counter = m_configParser.getAppUnresponsivenessCounter();
  if (!counter) {
    Logger::logInfo("Failed to retrieve AppUnresponsivenessCounter.");
    return;
  }
  Logger::logInfo("AppUnresponsivenessCounter = %lld", static_cast<long long>(*counter));
  if (!validPeriod(*counter)) {
    Logger::logError("AppUnresponsivenessCounter %lld is not a period of 1 to %lld seconds; "
                     "detecting every %lld seconds",
                     static_cast<long long>(*counter), static_cast<long long>(kMaxPeriod),
                     static_cast<long long>(kDefaultPeriod));
    return;
  }
  m_configuration.AppUnresponsiveCounter = *counter;
}

}  // namespace skimbel
