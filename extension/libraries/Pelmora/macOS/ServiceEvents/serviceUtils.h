// The service enumeration: which launchd services exist now, each with its label, its program and
// the account it belongs to. launchd is asked through launchctl (once for the system domain and
// once for every user id that dscl lists); the program of a service comes from its running
// process, else from the job files the directory cache knows, else from a launchctl query of the
// label. Queries that can run side by side run on the concurrent queue "queryServiceQueue", and
// each batch of them is bounded by a wait of `timeout` (30 seconds).
//
// Contract:
//  1. ServiceCommandUtils runs "/usr/bin/dscl" and "/bin/launchctl" at their fixed paths through
//     the command runner, without a shell, each argument one argument. A command that cannot be
//     launched, does not end within its time limit or exits with a status other than 0 gives
//     none; its output is read as UTF-8, ill-formed bytes replaced.
//  2. getServices gives none, and the source reports nothing, when the listing of the user ids,
//     of the system domain or of any user's domain fails or a batch times out: a listing that is
//     missing a part would report that part's services as removed.
//  3. A label that starts with "-" or holds control characters never reaches launchctl, which
//     would take it for an option or garble it; such a service finds its program only from its
//     process or a job file.
//  4. A service whose program cannot be found (no running process path, no job file, a
//     launchctl query that fails or names no "Program") is listed in `unresolved` with its label
//     and user, for the source to keep what it knew of it; a user-domain entry whose uid has no
//     account is left out.
//  5. getServices runs on the caller's thread (the service source's queue) and blocks it while
//     it waits; tasks still running after a time-out go on, and what they find is dropped.
#pragma once

#include <dispatch/dispatch.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/commandRunner.h"
#include "ServiceEvents/serviceChangeEvents.h"
#include "ServiceEvents/serviceContentParser.h"
#include "ServiceEvents/serviceInfoCache.h"

namespace Pelmora {

class IServiceCommandUtils {
 public:
  virtual ~IServiceCommandUtils() = default;
  virtual std::optional<std::string> fetchUidListOutput() = 0;
  virtual std::optional<std::string> fetchServicesListOutput(uint32_t uid) = 0;
  virtual std::optional<std::string> fetchSystemServicesListOutput() = 0;
  virtual std::optional<std::string> fetchServiceInfoOutput(const std::string& label,
                                                            uint32_t uid) = 0;
  virtual std::optional<std::string> fetchSystemServiceInfoOutput(const std::string& label) = 0;
};

class ServiceCommandUtils : public IServiceCommandUtils {
 public:
  static constexpr const char* dscl = "/usr/bin/dscl";
  static constexpr const char* launchctl = "/bin/launchctl";

  explicit ServiceCommandUtils(
      std::chrono::milliseconds timeLimit = CommandRunner::kDefaultTimeLimit);

  std::optional<std::string> fetchUidListOutput() override;
  std::optional<std::string> fetchServicesListOutput(uint32_t uid) override;
  std::optional<std::string> fetchSystemServicesListOutput() override;
  std::optional<std::string> fetchServiceInfoOutput(const std::string& label,
                                                    uint32_t uid) override;
  std::optional<std::string> fetchSystemServiceInfoOutput(const std::string& label) override;

 private:
  std::optional<std::string> runCommand(const char* executable,
                                        std::vector<std::string> arguments) const;

  const std::chrono::milliseconds m_timeLimit;
};

class ServiceUtils : public IServiceUtils {
 public:
  static constexpr std::chrono::milliseconds kTimeout{std::chrono::seconds(30)};

  ServiceUtils(std::shared_ptr<IServiceInfoCache> serviceInfoCache,
               std::shared_ptr<IServiceCommandUtils> commandUtils,
               std::chrono::milliseconds timeout = kTimeout);
  ~ServiceUtils() override;
  ServiceUtils(const ServiceUtils&) = delete;
  ServiceUtils& operator=(const ServiceUtils&) = delete;

  std::optional<ServiceListing> getServices() override;

  // The label without a generated tail: a dot and the last four groups of an upper-case UUID,
  // or a hyphen, "0x" and nine hexadecimal digits.
  static std::string trimServiceName(const std::string& label);
  // Whether launchctl may be given the label as an argument.
  static bool isSafeLabel(const std::string& label);

 private:
  std::optional<std::vector<ServiceRawData>> getUserServiceRawDataArray();
  std::optional<std::map<std::string, std::string>> buildServiceProgramMap(
      const std::map<std::string, ServiceRawData>& rawData);
  std::optional<std::string> userOf(const ServiceRawData& entry) const;
  bool waitFor(dispatch_group_t group) const;

  const std::shared_ptr<IServiceInfoCache> m_serviceInfoCache;
  const std::shared_ptr<IServiceCommandUtils> m_commandUtils;
  const ServiceContentParser m_contentParser{};
  dispatch_queue_t m_execQueue;
  const std::chrono::milliseconds m_timeout;
};

}  // namespace Pelmora
