// A source's subscription to notifications of the shared workspace (activation, sleep, wake).
//
// Contract:
//  1. renew() ends the subscription that there is and subscribes `handler` to the names given at
//     construction; remove() ends it. Each logs its line (debug) first. One lock orders them.
//  2. When remove() (or renew()) returns, the old handler runs on no other thread and never will
//     again; a handler that ends its own subscription is not waited for.
//  3. The handler runs on the thread that posts the notification; capture the source weakly, so
//     that the subscription never keeps it alive. The destructor removes.
#pragma once

#include <AppKit/AppKit.h>

#include <mutex>
#include <vector>

namespace Pelmora {

class WorkspaceObservers {
 public:
  WorkspaceObservers(const char* addLine, const char* removeLine,
                     std::vector<NSNotificationName> names);
  ~WorkspaceObservers();
  WorkspaceObservers(const WorkspaceObservers&) = delete;
  WorkspaceObservers& operator=(const WorkspaceObservers&) = delete;

  void renew(const NSNotificationCenter::Handler& handler);
  void remove();

 private:
  void removeLocked();

  const char* const m_addLine;
  const char* const m_removeLine;
  const std::vector<NSNotificationName> m_names;
  std::mutex m_lock;
};

}  // namespace Pelmora
