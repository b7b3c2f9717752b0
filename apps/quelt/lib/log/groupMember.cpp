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

}  // namespace quelt::log
