/*
 * Holds one object's subscription in the shared workspace's notification center, with the object's
 * own address as the observer, so one removal covers the handlers of all its names. Both public
 * calls take m_lock and then go through removeLocked(), which relies on the caller holding it.
 */
#include "Common/workspaceObservers.h"

#include "Common/Logger.h"

namespace Pelmora {

namespace {

NSNotificationCenter* Center() { return NSWorkspace::sharedWorkspace()->notificationCenter(); }

}  // namespace

WorkspaceObservers::WorkspaceObservers(const char* addLine, const char* removeLine,
                                       std::vector<NSNotificationName> names)
    : m_addLine(addLine), m_removeLine(removeLine), m_names(std::move(names)) {}

WorkspaceObservers::~WorkspaceObservers() {
  std::lock_guard lock(m_lock);
  Center()->removeObserver(this);
}

void WorkspaceObservers::removeLocked() {
  Logger::shared().log(LogLevel::debug, m_removeLine);
  Center()->removeObserver(this);
}

void WorkspaceObservers::renew(const NSNotificationCenter::Handler& handler) {
  std::lock_guard lock(m_lock);
  // Removing first keeps repeated calls from stacking handlers; the remove line is logged even
  // when nothing was subscribed.
  removeLocked();
  Logger::shared().log(LogLevel::debug, m_addLine);
  for (NSNotificationName name : m_names) {
    Center()->addObserver(this, handler, name, nullptr);
  }
}

void WorkspaceObservers::remove() {
  std::lock_guard lock(m_lock);
  removeLocked();
}

}  // namespace Pelmora
