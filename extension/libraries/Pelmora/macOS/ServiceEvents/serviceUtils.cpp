#include "ServiceEvents/serviceUtils.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "Common/Logger.h"
#include "Common/accounts.h"
#include "Common/cString.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

void Debug(const std::string& message) { Logger::shared().log(LogLevel::debug, message); }

std::string UidText(std::optional<uint32_t> uid) {
  return uid ? "Optional(" + std::to_string(*uid) + ")" : std::string("nil");
}

// The label as it may stand in a log line: control characters shown as "?".
std::string Printable(const std::string& label) {
  std::string text = label;
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return text;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsHex(char c) { return IsUpperHex(c) || (c >= 'a' && c <= 'f'); }

// Whether `text` ends with groups of hexadecimal digits of the given sizes, "-" between them.
bool EndsWithHexGroups(std::string_view text, std::initializer_list<size_t> sizes,
                       bool (*isDigit)(char)) {
  size_t length = sizes.size() - 1;
  for (size_t size : sizes) {
    length += size;
  }
  if (text.size() < length) {
    return false;
  }
  std::string_view tail = text.substr(text.size() - length);
  for (size_t size : sizes) {
    if (!std::all_of(tail.begin(), tail.begin() + size, isDigit)) {
      return false;
    }
    tail.remove_prefix(size);
    if (!tail.empty()) {
      if (tail.front() != '-') {
        return false;
      }
      tail.remove_prefix(1);
    }
  }
  return true;
}

// A UUID's last four groups in upper case: "XXXX-XXXX-XXXX-XXXXXXXXXXXX" at the end.
bool EndsWithUuidTail(std::string_view label) {
  return EndsWithHexGroups(label, {4, 4, 4, 12}, IsUpperHex);
}

// An address: "0x" and nine hexadecimal digits at the end.
bool EndsWithAddress(std::string_view label) {
  return label.size() >= 11 && label.substr(label.size() - 11, 2) == "0x" &&
         EndsWithHexGroups(label, {9}, IsHex);
}

// The label without its last `separator` and what follows, when `tail` holds; else as it is.
// Plain matching: a label is any user's.
std::string TrimSuffix(const std::string& name, char separator,
                       bool (*tail)(std::string_view)) {
  const size_t last = name.rfind(separator);
  if (last == std::string::npos || !tail(name)) {
    return name;
  }
  return name.substr(0, last);
}

// The program of one label from launchctl, or none (logged).
std::optional<std::string> ProgramFromLaunchCtl(IServiceCommandUtils& commands,
                                                const std::string& label,
                                                std::optional<uint32_t> uid) {
  if (!ServiceUtils::isSafeLabel(label)) {
    Debug("Not asking launchctl for the service " + Printable(label) +
          ": the label would not pass as one argument.");
    return std::nullopt;
  }
  std::optional<std::string> output = uid ? commands.fetchServiceInfoOutput(label, *uid)
                                          : commands.fetchSystemServiceInfoOutput(label);
  if (!output) {
    Debug("Failed to get service info by launchctl.");
    return std::nullopt;
  }
  return ServiceContentParser().parseServiceProgram(*output, label);
}

// The block on the queue, as a member of the group until it has run.
void GroupAsync(dispatch_group_t group, dispatch_queue_t queue, std::function<void()> block) {
  dispatch_group_enter(group);
  dispatch_retain(group);
  dispatch_async(queue, [group, block = std::move(block)] {
    block();
    dispatch_group_leave(group);
    dispatch_release(group);
  });
}

}  // namespace

// ---- ServiceCommandUtils ----

ServiceCommandUtils::ServiceCommandUtils(std::chrono::milliseconds timeLimit)
    : m_timeLimit(timeLimit) {}

std::optional<std::string> ServiceCommandUtils::runCommand(
    const char* executable, std::vector<std::string> arguments) const {
  CommandRunner runner;
  runner.setTimeLimit(m_timeLimit);
  if (!runner.run(quelt::FixedPath(executable), arguments)) {
    return std::nullopt;
  }
  if (runner.exitCode() != 0 || !runner.stdOut()) {
    return std::nullopt;
  }
  return validUtf8(*runner.stdOut());
}

std::optional<std::string> ServiceCommandUtils::fetchUidListOutput() {
  return runCommand(dscl, {".", "-list", "/Users", "UniqueID"});
}

std::optional<std::string> ServiceCommandUtils::fetchServicesListOutput(uint32_t uid) {
  return runCommand(launchctl, {"asuser", std::to_string(uid), quelt::FixedPath(launchctl), "list"});
}

std::optional<std::string> ServiceCommandUtils::fetchSystemServicesListOutput() {
  return runCommand(launchctl, {"list"});
}

std::optional<std::string> ServiceCommandUtils::fetchServiceInfoOutput(const std::string& label,
                                                                       uint32_t uid) {
  return runCommand(launchctl,
                    {"asuser", std::to_string(uid), quelt::FixedPath(launchctl), "list", label});
}

std::optional<std::string> ServiceCommandUtils::fetchSystemServiceInfoOutput(
    const std::string& label) {
  return runCommand(launchctl, {"list", label});
}

// ---- ServiceUtils ----

ServiceUtils::ServiceUtils(std::shared_ptr<IServiceInfoCache> serviceInfoCache,
                           std::shared_ptr<IServiceCommandUtils> commandUtils,
                           std::chrono::milliseconds timeout)
    : m_serviceInfoCache(std::move(serviceInfoCache)),
      m_commandUtils(std::move(commandUtils)),
      m_execQueue(dispatch_queue_create("queryServiceQueue", DISPATCH_QUEUE_CONCURRENT)),
      m_timeout(timeout) {}

ServiceUtils::~ServiceUtils() { dispatch_release(m_execQueue); }

bool ServiceUtils::isSafeLabel(const std::string& label) {
  return !label.empty() && label.front() != '-' &&
         std::none_of(label.begin(), label.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

std::string ServiceUtils::trimServiceName(const std::string& label) {
  const std::string trimmed = TrimSuffix(label, '.', EndsWithUuidTail);
  return trimmed != label ? trimmed : TrimSuffix(label, '-', EndsWithAddress);
}

bool ServiceUtils::waitFor(dispatch_group_t group) const {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(m_timeout);
  return dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, nanoseconds.count())) == 0;
}

std::optional<std::vector<ServiceRawData>> ServiceUtils::getUserServiceRawDataArray() {
  std::optional<std::string> output =
      m_commandUtils ? m_commandUtils->fetchUidListOutput() : std::nullopt;
  const std::vector<uint32_t> uids =
      output ? m_contentParser.parseUids(*output) : std::vector<uint32_t>{};
  // The directory always lists some accounts: an empty list is a failed listing.
  if (uids.empty()) {
    Debug("Failed to get uid list.");
    return std::nullopt;
  }
  // One slot per user, so the users' entries keep the order of the listing.
  struct Results {
    std::mutex mutex;
    std::vector<std::optional<std::vector<ServiceRawData>>> perUser;
  };
  auto results = std::make_shared<Results>();
  results->perUser.resize(uids.size());
  auto commands = m_commandUtils;
  dispatch_group_t group = dispatch_group_create();
  for (size_t i = 0; i < uids.size(); ++i) {
    const uint32_t uid = uids[i];
    GroupAsync(group, m_execQueue, [results, commands, uid, i] {
      std::optional<std::string> listing = commands->fetchServicesListOutput(uid);
      std::optional<std::vector<ServiceRawData>> entries;
      if (!listing) {
        Debug("Failed to list services for uid " + std::to_string(uid) + ".");
      } else {
        entries = ServiceContentParser().parseServiceList(*listing, uid);
      }
      std::lock_guard lock(results->mutex);
      results->perUser[i] = std::move(entries);
    });
  }
  const bool done = waitFor(group);
  dispatch_release(group);
  if (!done) {
    Debug("Failed to list the services because of timeout.");
    return std::nullopt;
  }
  std::lock_guard lock(results->mutex);
  std::vector<ServiceRawData> all;
  for (auto& entries : results->perUser) {
    if (!entries) {
      return std::nullopt;  // a user whose services are unknown would lose them all
    }
    all.insert(all.end(), entries->begin(), entries->end());
  }
  return all;
}

std::optional<std::map<std::string, std::string>> ServiceUtils::buildServiceProgramMap(
    const std::map<std::string, ServiceRawData>& rawData) {
  std::map<std::string, std::string> programs;
  for (const auto& [label, entry] : rawData) {
    if (entry.pid) {
      if (std::optional<std::string> path = system::executablePath(*entry.pid)) {
        programs[label] = resolveSymlinks(*path);
        continue;
      }
    }
    if (m_serviceInfoCache) {
      if (std::optional<std::string> program = m_serviceInfoCache->getServiceProgram(label)) {
        programs[label] = std::move(*program);
      }
    }
  }

  struct Found {
    std::mutex mutex;
    std::map<std::string, std::string> programs;
  };
  auto found = std::make_shared<Found>();
  auto commands = m_commandUtils;
  dispatch_group_t group = dispatch_group_create();
  for (const auto& [label, entry] : rawData) {
    if (programs.count(label) != 0 || !commands) {
      continue;
    }
    const std::string name = label;
    const std::optional<uint32_t> uid = entry.uid;
    GroupAsync(group, m_execQueue, [found, commands, name, uid] {
      std::optional<std::string> program = ProgramFromLaunchCtl(*commands, name, uid);
      if (!program) {
        Debug("Failed to get program for service " + Printable(name) + " with user " +
              UidText(uid));
        return;
      }
      std::lock_guard lock(found->mutex);
      found->programs[name] = std::move(*program);
    });
  }
  const bool done = waitFor(group);
  dispatch_release(group);
  if (!done) {
    Debug("Failed to get programs because of timeout.");
    return std::nullopt;
  }
  std::lock_guard lock(found->mutex);
  programs.merge(found->programs);
  return programs;
}

std::optional<std::string> ServiceUtils::userOf(const ServiceRawData& entry) const {
  if (entry.uid) {
    return accounts::nameOf(*entry.uid);
  }
  if (entry.pid) {
    if (std::optional<system::ProcessRecord> record = system::processRecord(*entry.pid)) {
      if (std::optional<std::string> name = accounts::nameOf(record->effectiveUid)) {
        return name;
      }
    }
  }
  return std::string("root");
}

std::optional<ServiceListing> ServiceUtils::getServices() {
  if (m_serviceInfoCache) {
    m_serviceInfoCache->updateServiceCache();
  }
  std::optional<std::vector<ServiceRawData>> entries = getUserServiceRawDataArray();
  if (!entries) {
    return std::nullopt;
  }
  std::optional<std::string> system =
      m_commandUtils ? m_commandUtils->fetchSystemServicesListOutput() : std::nullopt;
  std::optional<std::vector<ServiceRawData>> systemEntries =
      system ? m_contentParser.parseServiceList(*system, std::nullopt) : std::nullopt;
  if (!systemEntries) {
    Debug("Failed to list system services.");
    return std::nullopt;
  }
  entries->insert(entries->end(), systemEntries->begin(), systemEntries->end());
  for (ServiceRawData& entry : *entries) {
    entry.service = trimServiceName(entry.service);
  }
  // A label listed in a user domain and in the system domain: the system entry decides.
  std::map<std::string, ServiceRawData> rawData;
  for (const ServiceRawData& entry : *entries) {
    rawData.insert_or_assign(entry.service, entry);
  }
  std::optional<std::map<std::string, std::string>> programs = buildServiceProgramMap(rawData);
  if (!programs) {
    return std::nullopt;
  }
  ServiceListing listing;
  for (const ServiceRawData& entry : *entries) {
    std::optional<std::string> user = userOf(entry);
    if (!user) {
      continue;
    }
    const auto program = programs->find(entry.service);
    if (program == programs->end()) {
      listing.unresolved.push_back({entry.service, {}, std::move(*user)});
    } else {
      listing.services.push_back({entry.service, program->second, std::move(*user)});
    }
  }
  return listing;
}

}  // namespace Pelmora
