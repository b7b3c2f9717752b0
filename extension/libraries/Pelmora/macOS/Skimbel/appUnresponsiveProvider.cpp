#include "Skimbel/appUnresponsiveProvider.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "Common/Logger.h"
#include "Common/commonUtils.h"
#include "ResourceConsumerEvents/processInfo.h"
#include "Skimbel/windowServer.h"

namespace skimbel {

std::map<std::string, std::string> UnresponsiveInfo::toDict() const {
  return {{"pid", std::to_string(pid)},  {"application", application},
          {"appPath", appPath},          {"version", version},
          {"user", user},                {"publisher", publisher},
          {"duration", std::to_string(duration)}};
}

std::string UnresponsiveInfo::description() const {
  return "pid: " + std::to_string(pid) + ", application: " + application + ", appPath: " +
         appPath + ", version: " + version + ", user: " + user + ", publisher: " + publisher +
         ", duration: " + std::to_string(duration);
}

double AppUnresponsiveProvider::wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

AppUnresponsiveProvider::AppUnresponsiveProvider(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(wallClock)) {}

std::map<int32_t, double> AppUnresponsiveProvider::listUnresponsiveProcesses() {
  std::map<int32_t, double> found;
  for (const int32_t pid : Pelmora::CommonUtils::processList()) {
    if (isProcessUnresponsive(pid)) {
      found[pid] = m_clock();
    }
  }
  return found;
}

std::vector<UnresponsiveInfo> AppUnresponsiveProvider::tryGetUnresponsiveApp() {
  const std::map<int32_t, double> current = listUnresponsiveProcesses();
  std::vector<UnresponsiveInfo> ended;
  for (auto it = m_unresponsiveProcessMap.begin(); it != m_unresponsiveProcessMap.end();) {
    const auto [pid, first] = *it;
    if (current.count(pid) != 0) {
      ++it;
      continue;
    }
    const auto cached = m_unresponsiveInfoCache.find(pid);
    UnresponsiveInfo info = cached != m_unresponsiveInfoCache.end() ? cached->second
                                                                     : generateInfo(pid);
    info.duration = calculateDuration(first);
    Pelmora::Logger::logDebug("New app unresponsive events %s", info.description().c_str());
    ended.push_back(std::move(info));
    it = m_unresponsiveProcessMap.erase(it);
    m_unresponsiveInfoCache.erase(pid);
  }
  for (const auto& [pid, time] : current) {
    if (m_unresponsiveProcessMap.emplace(pid, time).second) {
      m_unresponsiveInfoCache[pid] = generateInfo(pid);
      Pelmora::Logger::logDebug("New unresponsive app with pid %d", pid);
    }
  }
  return ended;
}

void AppUnresponsiveProvider::clear() {
  m_unresponsiveInfoCache.clear();
  m_unresponsiveProcessMap.clear();
}

UnresponsiveInfo AppUnresponsiveProvider::generateInfo(int32_t pid) {
  UnresponsiveInfo info;
  info.pid = pid;
  if (const std::optional<Pelmora::ProcessInfo> process = Pelmora::ProcessInfo::make(pid)) {
    info.appPath = process->path();
    info.application = process->name();
    info.user = process->userName();
  }
  std::map<std::string, std::string> attributes =
      Pelmora::CommonUtils::getAppAttributes({copyRightKey, versionKey}, info.appPath);
  info.publisher = std::move(attributes[copyRightKey]);
  info.version = std::move(attributes[versionKey]);
  return info;
}

uint64_t AppUnresponsiveProvider::calculateDuration(double timestamp) {
  const double ms = (m_clock() - timestamp) * 1000.0;
  if (!(ms > 0)) {
    return 0;
  }
  // A clock set far forward must not overflow the conversion.
  if (ms >= 18446744073709551615.0) {
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(ms);
}

}  // namespace skimbel
