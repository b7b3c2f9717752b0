#include "ResourceConsumerEvents/appConsumerInfo.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <unordered_set>

#include "Common/Logger.h"
#include "Common/commonUtils.h"
#include "Common/systemQueries.h"

namespace Pelmora {

namespace {

constexpr const char* kNotNewer =
    "Could not add new snapshot for averaging. Snapshot must be newer than old.";

// Paths compare without regard to the case of their ASCII letters. (The foundation's helper
// would bring its per-thread conversion state into the module.)
// The same in every locale, so that equal paths always hash alike.
unsigned char Folded(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) {
      return false;
    }
  }
  return true;
}

uint64_t HashIgnoringCase(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= Folded(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Halves away from zero, as the platform's rounding of a double does.
double RoundHalfAway(double value) { return std::round(value); }

}  // namespace

AggregatedAttributes& AggregatedAttributes::operator+=(const AggregatedAttributes& other) {
  cpuPercent += other.cpuPercent;
  memoryPercent += other.memoryPercent;
  diskIOBytesPerSec += other.diskIOBytesPerSec;
  networkIOBytesPerSec += other.networkIOBytesPerSec;
  gpuPercent0 += other.gpuPercent0;
  gpuPercent1 += other.gpuPercent1;
  gpuPercent2 += other.gpuPercent2;
  appsCount += other.appsCount;
  return *this;
}

AppConsumerInfo::AppConsumerInfo(Identity identity, const Reading& reading,
                                 std::optional<AggregatedAttributes> aggregatedAttributes,
                                 int64_t snapshotCount)
    : m_identity(std::move(identity)),
      m_packageName(packageNameOf(m_identity.path)),
      m_snapshotCount(snapshotCount),
      m_reading(reading),
      m_aggregatedAttributes(aggregatedAttributes) {}

AppConsumerInfo::AppConsumerInfo(const AppConsumerInfo& other)
    : AppConsumerInfo(other.m_identity, other.m_reading, other.m_aggregatedAttributes,
                      other.m_snapshotCount) {}

std::string AppConsumerInfo::packageNameOf(std::string_view path) {
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty()) {
      continue;
    }
    if (component.size() >= 4 && component.substr(component.size() - 4) == ".app") {
      return std::string(component);
    }
    last = component;
  }
  if (last.empty() && !path.empty() && path.front() == '/') {
    return "/";
  }
  return std::string(last);
}

double AppConsumerInfo::memoryPercentOf(uint64_t footprint, double physicalMemory) {
  if (!(physicalMemory > 0)) {
    return 0;
  }
  return static_cast<double>(footprint) / physicalMemory * 100;
}

double AppConsumerInfo::physicalMemory() {
  static const double bytes = [] {
    const auto host = system::hostBasicInfo();
    const double memory = host ? static_cast<double>(host->maxMemory) : 0;
    if (!(memory > 0)) {
      Logger::logError("The physical memory size is not known; memory usage is reported as 0.");
    }
    return memory;
  }();
  return bytes;
}

void AppConsumerInfo::log() const {
  Logger::logInfo("App Consumer Info: { package: %s, user: %s, pid: %lld, ppid: %lld }",
                  m_packageName.c_str(), m_identity.user.c_str(),
                  static_cast<long long>(m_identity.pid), static_cast<long long>(m_identity.ppid));
}

bool AppConsumerInfo::sameConsumer(const AppConsumerInfo& other) const {
  return m_identity.pid == other.m_identity.pid && m_identity.ppid == other.m_identity.ppid &&
         EqualIgnoringCase(m_identity.path, other.m_identity.path);
}

size_t AppConsumerInfo::IdentityHash::operator()(
    const std::shared_ptr<AppConsumerInfo>& consumer) const {
  uint64_t hash = HashIgnoringCase(consumer->path());
  hash ^= static_cast<uint64_t>(consumer->pid()) * 0x9E3779B97F4A7C15ull;
  hash ^= static_cast<uint64_t>(consumer->ppid()) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(hash);
}

std::optional<AppConsumerInfo::Averages> AppConsumerInfo::averages() const {
  if (!m_aggregatedAttributes) {
    return std::nullopt;
  }
  const AggregatedAttributes& sums = *m_aggregatedAttributes;
  const double n = m_snapshotCount < 2 ? 1.0 : static_cast<double>(m_snapshotCount);
  Averages averages;
  averages.cpuPercent = sums.cpuPercent / n;
  averages.memoryPercent = sums.memoryPercent / n;
  const double disk = RoundHalfAway(static_cast<double>(sums.diskIOBytesPerSec) / n);
  averages.diskIOBytesPerSec =
      disk < 18446744073709551616.0 ? static_cast<uint64_t>(disk) : UINT64_MAX;
  averages.gpuPercent0 = sums.gpuPercent0 / n;
  averages.gpuPercent1 = sums.gpuPercent1 / n;
  averages.gpuPercent2 = sums.gpuPercent2 / n;
  return averages;
}

void AppConsumerInfo::aggregate(const AppConsumerInfo& newer) {
  const Reading& next = newer.m_reading;
  const double dt = next.timestamp - m_reading.timestamp;
  if (!(next.timestamp > m_reading.timestamp) || dt < 1.0) {
    Logger::logError("%s", kNotNewer);
    log();
    return;
  }
  if (next.cpuTime < m_reading.cpuTime || next.diskReadBytes < m_reading.diskReadBytes ||
      next.diskWriteBytes < m_reading.diskWriteBytes) {
    Logger::logError("Could not add new snapshot for averaging. Successive snapshots must have "
                     "attribute values greater than previous.");
    log();
    newer.log();
    return;
  }
  const double elapsed = RoundHalfAway(dt * 100) / 100;

  AggregatedAttributes interval;
  const double nanoseconds = 1000000000.0 * elapsed;
  interval.cpuPercent =
      nanoseconds > 0 ? static_cast<double>(next.cpuTime - m_reading.cpuTime) / nanoseconds * 100
                      : 0;
  interval.memoryPercent = memoryPercentOf(next.memoryUsedBytes, physicalMemory());
  if (elapsed > 0) {
    const double moved = (static_cast<double>(next.diskReadBytes) +
                          static_cast<double>(next.diskWriteBytes)) -
                         (static_cast<double>(m_reading.diskReadBytes) +
                          static_cast<double>(m_reading.diskWriteBytes));
    const double rate = RoundHalfAway(moved / elapsed);
    if (rate > -1 && rate < 18446744073709551616.0) {
      interval.diskIOBytesPerSec = static_cast<uint64_t>(rate);
    } else {
      Logger::logError("Value of diskIO (bytes per sec) is out of allowed range.");
    }
  }
  interval.gpuPercent0 = m_reading.gpuPercent0;
  interval.gpuPercent1 = m_reading.gpuPercent1;
  interval.gpuPercent2 = m_reading.gpuPercent2;
  interval.appsCount = 0;
  aggregate(interval);

  m_reading = next;
}

void AppConsumerInfo::aggregate(const AggregatedAttributes& attributes) {
  AggregatedAttributes sums;
  if (m_aggregatedAttributes) {
    sums = *m_aggregatedAttributes;
  } else {
    sums.appsCount = 1;
  }
  sums += attributes;
  m_aggregatedAttributes = sums;
}

void AppConsumerInfo::rollUp(
    const std::vector<std::shared_ptr<ProcessTreeRepresentable>>& children) {
  if (children.empty()) {
    return;
  }
  AggregatedAttributes sums = m_aggregatedAttributes.value_or(AggregatedAttributes{});
  for (const auto& child : children) {
    const auto* consumer = dynamic_cast<const AppConsumerInfo*>(child.get());
    if (consumer != nullptr && consumer->m_aggregatedAttributes) {
      sums += *consumer->m_aggregatedAttributes;
    }
  }
  m_aggregatedAttributes = sums;
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AppConsumerInfoProvider AppConsumerInfoProvider::live() {
  AppConsumerInfoProvider provider;
  provider.processInfoType = readerOf<ProcessInfo, IProcessInfo>();
  provider.resourceUsageType = readerOf<ProcessResourceUsage, IProcessResourceUsage>();
  provider.networkUsageType = readerOf<ProcessNetworkUsage, IProcessNetworkUsage>();
  provider.processList = [] { return CommonUtils::processList(); };
  provider.clock = secondsSince1970;
  return provider;
}

std::optional<AppConsumers> AppConsumerInfoProvider::snapshot(int64_t snapshotCount) const {
  const bool callerIsRoot = ::geteuid() == 0;
  AppConsumers consumers;
  for (const int32_t pid : processList()) {
    std::unique_ptr<IProcessInfo> info = processInfoType(pid);
    std::unique_ptr<IProcessResourceUsage> usage = info ? resourceUsageType(pid) : nullptr;
    if (!usage) {
      if (callerIsRoot) {
        Logger::logError("Could not initialize AppConsumerInfo for pid: %d", pid);
      }
      continue;
    }
    AppConsumerInfo::Reading reading;
    reading.cpuTime = usage->cpuTime();
    reading.memoryUsedBytes = usage->memoryUsedBytes();
    reading.diskReadBytes = usage->diskReadBytes();
    reading.diskWriteBytes = usage->diskWriteBytes();
    reading.networkTransferBytes = 0;
    reading.gpuPercent0 = reading.gpuPercent1 = reading.gpuPercent2 = usage->gpuPercent();
    reading.timestamp = clock();
    consumers.push_back(std::make_shared<AppConsumerInfo>(
        AppConsumerInfo::Identity{pid, info->ppid(), info->path(), info->userName()}, reading,
        std::nullopt, snapshotCount));
  }
  if (consumers.empty()) {
    return std::nullopt;
  }
  return consumers;
}

void ResourceConsumerInfo::aggregate(const ResourceConsumerInfo& newer) {
  if (m_timestamp > newer.m_timestamp && m_timestamp - newer.m_timestamp >= 1.0) {
    Logger::logError("%s", kNotNewer);
    return;
  }
  std::unordered_set<std::shared_ptr<AppConsumerInfo>, AppConsumerInfo::IdentityHash,
                     AppConsumerInfo::IdentityEqual>
      held(m_appConsumers.begin(), m_appConsumers.end(), m_appConsumers.size() * 2);
  for (const auto& consumer : newer.m_appConsumers) {
    if (const auto found = held.find(consumer); found != held.end()) {
      (*found)->aggregate(*consumer);
    } else {
      auto copy = std::make_shared<AppConsumerInfo>(*consumer);
      held.insert(copy);
      m_appConsumers.push_back(std::move(copy));
    }
  }
  m_timestamp = newer.m_timestamp;
}

}  // namespace Pelmora
