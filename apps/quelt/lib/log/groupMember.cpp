#include "log/groupMember.h"

#include <stdexcept>
#include <utility>

namespace quelt::log {

GroupMember::GroupMember(PlatformString name, const std::shared_ptr<LoggerGroup>& group)
    : m_logger(CreateLogger(std::move(name))) {
  if (group) {
    try {
      group->AddLogger(m_logger);
      m_group = group;
    } catch (const std::logic_error&) {
      // The logger is new, so it belongs to no other group; nothing to undo.
    }
  }
}

GroupMember::~GroupMember() {
  if (m_group) {
    try {
      m_group->RemoveLogger(m_logger);
    } catch (const std::logic_error&) {
    }
  }
}

void JoinGroup(const std::shared_ptr<LoggerGroup>& group, const std::shared_ptr<Logger>& logger) {
  if (!group) {
    return;
  }
  try {
    group->AddLogger(logger);
  } catch (const std::exception&) {
    // A member of another group already; it keeps logging there.
  }
}

void LeaveGroup(const std::shared_ptr<LoggerGroup>& group, const std::shared_ptr<Logger>& logger) {
  if (!group) {
    return;
  }
  try {
    if (group->HasLogger(logger)) {
      group->RemoveLogger(logger);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace quelt::log
