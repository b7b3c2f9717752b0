// The notification ports and the matching notifications they deliver: what a registration or a
// termination queues for them, the run-loop source that calls their callbacks, and the ports'
// lives.
#include "registryState.h"

#include <atomic>
#include <cstring>

#include "power.h"
#include "ueventWatch.h"

namespace platform::iokit {

namespace {

// What a notification queues beyond this many unread entries is dropped: a port whose callbacks
// never read cannot grow without bound.
constexpr size_t kMaxUnreadNotifications = 4096;

// The run-loop source's callouts: the port is the source's info.
const void* RetainPortInfo(const void* info) {
  RetainPort(static_cast<IONotificationPort*>(const_cast<void*>(info)));
  return info;
}

void ReleasePortInfo(const void* info) {
  ReleasePort(static_cast<IONotificationPort*>(const_cast<void*>(info)));
}

void ScheduleLoop(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* port = static_cast<IONotificationPort*>(info);
  CFRetain(loop);
  std::lock_guard lock(port->loopsMutex);
  port->loops.push_back(loop);
}

void CancelLoop(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* port = static_cast<IONotificationPort*>(info);
  {
    std::lock_guard lock(port->loopsMutex);
    auto found = std::find(port->loops.begin(), port->loops.end(), loop);
    if (found == port->loops.end()) {
      return;
    }
    port->loops.erase(found);
  }
  CFRelease(loop);
}

// Calls the callback of each notification of the port that has something unread, without the
// registry's lock (a callback reads its iterator).
void DeliverNotifications(void* info) {
  auto* port = static_cast<IONotificationPort*>(info);
  Registry& r = TheRegistry();
  std::vector<io_object_t> due;
  {
    std::lock_guard lock(r.mutex);
    if (port->destroyed) {
      return;
    }
    // Terminations first: what went away before what came, so that a device that left and came
    // back at one place (in one burst) is seen gone before it is seen again.
    for (const bool terminations : {true, false}) {
      for (io_object_t notification : port->notifications) {
        const Object& n = r.objects[notification];
        if (n.onTerminate == terminations && !n.items.empty() && n.callback != nullptr) {
          due.push_back(notification);
        }
      }
    }
  }
  for (io_object_t notification : due) {
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    {
      // It may have been released, or its port destroyed, by another thread meanwhile.
      std::lock_guard lock(r.mutex);
      auto found = r.objects.find(notification);
      if (port->destroyed || found == r.objects.end() || found->second.port != port) {
        continue;
      }
      callback = found->second.callback;
      refCon = found->second.refCon;
    }
    callback(refCon, notification);
  }
  // A port made by IORegisterForSystemPower carries the system's power messages too.
  if (port->power) {
    DeliverPowerMessages(port);
  }
}

}  // namespace

void RetainPort(IONotificationPort* port) {
  port->references.fetch_add(1, std::memory_order_relaxed);
}

void ReleasePort(IONotificationPort* port) {
  if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (CFRunLoopRef loop : port->loops) {
      CFRelease(loop);
    }
    delete port;
  }
}

// Signals `source` of `port` and wakes the loops it is scheduled on, then gives up the
// references the caller took of both; without the registry's lock.
void SignalRetained(IONotificationPort* port, CFRunLoopSourceRef source) {
  CFRunLoopSourceSignal(source);
  std::vector<CFRunLoopRef> loops;
  {
    std::lock_guard lock(port->loopsMutex);
    loops = port->loops;
    for (CFRunLoopRef loop : loops) {
      CFRetain(loop);
    }
  }
  for (CFRunLoopRef loop : loops) {
    CFRunLoopWakeUp(loop);
    CFRelease(loop);
  }
  CFRelease(source);
  ReleasePort(port);
}

// Queues `id` on every notification of its classes of that kind (arrival or termination).
void NotifyLocked(Registry& r, io_object_t id, bool terminated, Signals& signals) {
  Object& entry = r.objects[id];
  for (IONotificationPort* port : r.ports) {
    for (io_object_t notification : port->notifications) {
      auto found = r.objects.find(notification);
      if (found == r.objects.end()) {
        continue;
      }
      Object& n = found->second;
      if (n.onTerminate != terminated || !HasClass(entry, n.notifyClass) ||
          n.items.size() >= kMaxUnreadNotifications) {
        continue;
      }
      n.items.push_back(id);
      ++entry.internal;
      signals.Add(port);
    }
  }
}

void SignalPort(IONotificationPort* port) {
  CFRunLoopSourceRef source = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (port->destroyed || port->source == nullptr) {
      return;
    }
    RetainPort(port);
    source = port->source;
    CFRetain(source);
  }
  SignalRetained(port, source);
}

IONotificationPort* NewNotificationPort(bool power) {
  auto* port = new IONotificationPort();
  port->power = power;
  CFRunLoopSourceContext context{};
  context.version = 0;
  context.info = port;
  context.retain = RetainPortInfo;
  context.release = ReleasePortInfo;
  context.schedule = ScheduleLoop;
  context.cancel = CancelLoop;
  context.perform = DeliverNotifications;
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  if (source == nullptr) {
    ReleasePort(port);
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  port->source = source;
  r.ports.push_back(port);
  return port;
}

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  IONotificationPortRef port = platform::iokit::NewNotificationPort(false);
  if (port == nullptr) {
    return nullptr;
  }
  // From now on the kernel's device events keep the /sys entries current between queries.
  platform::iokit::StartUeventWatch([](const std::vector<platform::iokit::SysKind>& kinds) {
    platform::iokit::SyncSysKinds(TheRegistry(), kinds);
  });
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) {
    return;
  }
  Registry& r = TheRegistry();
  CFRunLoopSourceRef source = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (notify->destroyed) {
      return;
    }
    notify->destroyed = true;
    source = std::exchange(notify->source, nullptr);
    r.ports.erase(std::remove(r.ports.begin(), r.ports.end(), notify), r.ports.end());
    // The notifications end; their iterators stay until their owner releases them.
    std::vector<io_object_t> unread;
    for (io_object_t notification : std::exchange(notify->notifications, {})) {
      Object& n = r.objects[notification];
      n.port = nullptr;
      unread.insert(unread.end(), n.items.begin(), n.items.end());
      n.items.clear();
    }
    for (io_object_t item : unread) {
      --r.objects[item].internal;
      platform::iokit::Collect(r, item);
    }
  }
  if (source != nullptr) {
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
  }
  platform::iokit::ReleasePort(notify);
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  if (notify == nullptr) {
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return notify->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const char* notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification) {
  if (notification != nullptr) {
    *notification = IO_OBJECT_NULL;
  }
  std::string className;
  if (matching != nullptr) {
    className = platform::iokit::ProviderClass(matching);
    CFRelease(matching);
  }
  const bool matched =
      notificationType != nullptr && std::strcmp(notificationType, kIOMatchedNotification) == 0;
  const bool terminated =
      notificationType != nullptr && std::strcmp(notificationType, kIOTerminatedNotification) == 0;
  if (notifyPort == nullptr || matching == nullptr || notification == nullptr ||
      callback == nullptr || (!matched && !terminated)) {
    return kIOReturnBadArgument;
  }
  Registry& r = TheRegistry();
  std::vector<platform::iokit::SysEntry> described;
  if (!platform::iokit::ReadSysForQuery(r, className, described)) {
    return kIOReturnError;
  }
  std::lock_guard lock(r.mutex);
  if (notifyPort->destroyed) {
    platform::iokit::ReleaseSysDescriptions(described);
    return kIOReturnBadArgument;
  }
  const io_object_t id = platform::iokit::NewId(r);
  Object& n = r.objects[id];
  n.isIterator = true;
  n.isNotification = true;
  n.external = 1;
  n.onTerminate = terminated;
  n.notifyClass = className;
  n.port = notifyPort;
  n.callback = callback;
  n.refCon = refCon;
  if (matched) {
    // What matches already is read first, which arms the notification.
    platform::iokit::FillWithMatchesLocked(r, id, className, described);
  } else {
    platform::iokit::ReleaseSysDescriptions(described);
  }
  notifyPort->notifications.push_back(id);
  *notification = id;
  return kIOReturnSuccess;
}
