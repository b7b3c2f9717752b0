// A component's own logger that is a member of the daemon's logger group for as long as the
// component lives: made with its name, added to the group on construction (when there is a
// group) and removed again on destruction. Components of which a process may make several (a
// cache per monitor, a monitor per test) each hold their own.
//
// Thread safety: construct and destroy on one thread; Get may be called from any thread.
#pragma once

#include <memory>

#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"

namespace quelt::log {

class GroupMember {
 public:
  GroupMember(PlatformString name, const std::shared_ptr<LoggerGroup>& group);
  ~GroupMember();
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  const std::shared_ptr<Logger>& Get() const { return m_logger; }

 private:
  const std::shared_ptr<Logger> m_logger;
  std::shared_ptr<LoggerGroup> m_group;  // empty when the logger joined none
};

}  // namespace quelt::log
