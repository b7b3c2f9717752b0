// A component's own logger that is a member of the daemon's logger group for as long as the
// component lives: made with its name, added to the group on construction (when there is a
// group) and removed again on destruction. Components of which a process may make several (a
// cache per monitor, a monitor per test) each hold their own.
//
// JoinGroup and LeaveGroup do the same for a logger that several instances share (a static
// logger of a component class): JoinGroup adds it once more, LeaveGroup takes one addition
// back. Neither throws: an empty group is passed over, a logger of another group keeps logging
// there, and leaving a group the logger is not in does nothing.
//
// Thread safety: construct and destroy on one thread; Get may be called from any thread.
// JoinGroup and LeaveGroup may be called from any thread, as the group's own methods may.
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

void JoinGroup(const std::shared_ptr<LoggerGroup>& group, const std::shared_ptr<Logger>& logger);
void LeaveGroup(const std::shared_ptr<LoggerGroup>& group, const std::shared_ptr<Logger>& logger);

}  // namespace quelt::log
