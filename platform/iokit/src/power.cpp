// The root power domain of the IOKit stand-in: registrations for the system's power messages,
// their queues and acknowledgements, fed by the control interface.
#include "power.h"

#include <IOKit/IOKitLib.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "iokit/Control.h"
#include "notificationPort.h"

namespace platform::iokit {

namespace {

// A registration whose loop never runs cannot grow without bound: later messages are dropped.
constexpr size_t kMaxQueuedMessages = 4096;
// How many sent messages keep their acknowledgement counts.
constexpr size_t kMaxRememberedMessages = 4096;
// Connections and notifiers take ids of their own, far above the registry's.
constexpr io_object_t kFirstPowerId = 0x80000000u;

// The id reaches the callback as its message argument and comes back through IOAllowPowerChange,
// which is how an acknowledgement finds its message.
struct Message {
  uint32_t type = 0;
  intptr_t id = 0;
};

// Lives until its notifier is deregistered and its connection closed, in either order.
// Deregistering ends delivery and closing ends acknowledging, so a client that deregistered first
// can still acknowledge what it was sent.
struct Registration {
  io_connect_t connection = IO_OBJECT_NULL;
  io_object_t notifier = IO_OBJECT_NULL;
  IONotificationPort* port = nullptr;  // one reference, given up when the registration goes
  IOServiceInterestCallback callback = nullptr;
  void* refcon = nullptr;
  std::deque<Message> queue;
  // The messages sent to it and those it acknowledged, the newest kMaxRememberedMessages.
  std::set<intptr_t> sent;
  std::set<intptr_t> acknowledged;
  bool deregistered = false;
  bool closed = false;
};

// One mutex guards the list, the contents of the listed registrations, the counts and the ids. The
// condition variable wakes senders waiting in SendPowerMessage.
struct PowerDomain {
  std::mutex mutex;
  std::condition_variable acknowledged;
  std::vector<std::shared_ptr<Registration>> registrations;
  std::map<intptr_t, size_t> acknowledgements;  // message id -> registrations that acknowledged
  io_object_t lastId = kFirstPowerId;
  intptr_t lastMessage = 0;
  bool registrationFails = false;
};

// Never deleted, so threads and destructors still running at process exit find it valid.
PowerDomain& ThePowerDomain() {
  static PowerDomain* domain = new PowerDomain();
  return *domain;
}

// Call with the power lock held. The first id given is 0x80000001; after 0xFFFFFFFF the counter
// wraps to 0, which is below the floor, and starts again at 0x80000001, so no id is ever
// IO_OBJECT_NULL.
io_object_t NewPowerId(PowerDomain& d) {
  ++d.lastId;
  if (d.lastId < kFirstPowerId) {
    d.lastId = kFirstPowerId + 1;
  }
  return d.lastId;
}

// Takes a registration that is both deregistered and closed out of the domain; its port
// reference is handed to the caller to release without the power lock.
IONotificationPort* CollectLocked(PowerDomain& d, std::shared_ptr<Registration> reg) {
  // Whichever of the two ends comes first stops here and releases nothing; the second one removes
  // the registration.
  if (!reg->deregistered || !reg->closed) {
    return nullptr;
  }
  // The callers pass an element of this same vector. Taking it by value keeps the registration
  // alive and the compared pointer fixed while the elements shift.
  d.registrations.erase(std::remove(d.registrations.begin(), d.registrations.end(), reg),
                        d.registrations.end());
  return std::exchange(reg->port, nullptr);
}

// Message ids only rise, so the first of the ordered set is the oldest: the 4097th id pushes out
// the smallest. An id pushed out of `acknowledged` has by then left `sent` too, so it cannot be
// counted a second time.
void Remember(std::set<intptr_t>& ids, intptr_t id) {
  ids.insert(id);
  while (ids.size() > kMaxRememberedMessages) {
    ids.erase(ids.begin());
  }
}

}  // namespace

// Takes one message per turn and looks the registration up afresh each time, because the callback
// may deregister, close or cause more messages to be queued.
void DeliverPowerMessages(IONotificationPort* port) {
  PowerDomain& d = ThePowerDomain();
  while (true) {
    IOServiceInterestCallback callback = nullptr;
    void* refcon = nullptr;
    Message message;
    {
      std::lock_guard lock(d.mutex);
      auto found = std::find_if(d.registrations.begin(), d.registrations.end(),
                                [&](const auto& reg) { return reg->port == port; });
      if (found == d.registrations.end() || (*found)->deregistered || (*found)->queue.empty()) {
        return;
      }
      Registration& reg = **found;
      message = reg.queue.front();
      reg.queue.pop_front();
      callback = reg.callback;
      refcon = reg.refcon;
    }
    // Called without the lock: a callback normally calls IOAllowPowerChange, which locks the same
    // non-recursive mutex and would deadlock.
    callback(refcon, IO_OBJECT_NULL, message.type, reinterpret_cast<void*>(message.id));
  }
}

bool ClosePowerConnection(io_connect_t connect) {
  PowerDomain& d = ThePowerDomain();
  IONotificationPort* released = nullptr;
  {
    std::lock_guard lock(d.mutex);
    auto found = std::find_if(d.registrations.begin(), d.registrations.end(), [&](const auto& reg) {
      return reg->connection == connect && !reg->closed;
    });
    // A connection already closed is not found either, so a second close returns false.
    if (connect == IO_OBJECT_NULL || found == d.registrations.end()) {
      return false;
    }
    (*found)->closed = true;
    released = CollectLocked(d, *found);
  }
  if (released != nullptr) {
    ReleasePort(released);
  }
  return true;
}

namespace control {

// Queues the message for every live registration, signals their ports, then waits until all of
// them acknowledged or `wait` has passed.
PowerDelivery SendPowerMessage(uint32_t messageType, std::chrono::milliseconds wait) {
  PowerDomain& d = ThePowerDomain();
  PowerDelivery delivery;
  std::vector<IONotificationPort*> ports;
  {
    std::lock_guard lock(d.mutex);
    delivery.id = ++d.lastMessage;
    for (const auto& reg : d.registrations) {
      // A registration with a full queue is left out of `delivered` as well, so the sender does
      // not wait for it.
      if (reg->deregistered || reg->queue.size() >= kMaxQueuedMessages) {
        continue;
      }
      reg->queue.push_back({messageType, delivery.id});
      Remember(reg->sent, delivery.id);
      // This reference keeps the port alive if the registration ends between the unlock and the
      // signal below.
      RetainPort(reg->port);
      ports.push_back(reg->port);
    }
    delivery.delivered = ports.size();
    // The count must exist before the lock is released, or an early acknowledgement would find
    // nothing to raise.
    d.acknowledgements[delivery.id] = 0;
    while (d.acknowledgements.size() > kMaxRememberedMessages) {
      d.acknowledgements.erase(d.acknowledgements.begin());
    }
  }
  for (IONotificationPort* port : ports) {
    SignalPort(port);
    ReleasePort(port);
  }
  std::unique_lock lock(d.mutex);
  // With no registrations 0 >= 0 holds and the wait ends at once. A count that later messages
  // pushed out ends it too, since it can no longer rise.
  d.acknowledged.wait_for(lock, wait, [&] {
    auto found = d.acknowledgements.find(delivery.id);
    return found == d.acknowledgements.end() || found->second >= delivery.delivered;
  });
  auto found = d.acknowledgements.find(delivery.id);
  delivery.acknowledged = found != d.acknowledgements.end() ? found->second : 0;
  return delivery;
}

// Zero also stands for an id that was never sent or is no longer remembered.
size_t PowerAcknowledgements(intptr_t id) {
  PowerDomain& d = ThePowerDomain();
  std::lock_guard lock(d.mutex);
  auto found = d.acknowledgements.find(id);
  return found != d.acknowledgements.end() ? found->second : 0;
}

size_t PowerRegistrations() {
  PowerDomain& d = ThePowerDomain();
  std::lock_guard lock(d.mutex);
  return static_cast<size_t>(std::count_if(d.registrations.begin(), d.registrations.end(),
                                           [](const auto& reg) { return !reg->deregistered; }));
}

void SetPowerRegistrationFails(bool fails) {
  PowerDomain& d = ThePowerDomain();
  std::lock_guard lock(d.mutex);
  d.registrationFails = fails;
}

}  // namespace control

}  // namespace platform::iokit

using platform::iokit::PowerDomain;
using platform::iokit::Registration;

// On failure the caller's port and notifier variables are left untouched.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  if (thePortRef == nullptr || callback == nullptr || notifier == nullptr) {
    return MACH_PORT_NULL;
  }
  PowerDomain& d = platform::iokit::ThePowerDomain();
  {
    // The lock covers only this check and is let go before the port is made.
    std::lock_guard lock(d.mutex);
    if (d.registrationFails) {
      return MACH_PORT_NULL;
    }
  }
  IONotificationPort* port = platform::iokit::NewNotificationPort(true);
  if (port == nullptr) {
    return MACH_PORT_NULL;
  }
  auto reg = std::make_shared<Registration>();
  reg->port = port;
  // The registration's own reference, apart from the caller's: the port outlives whichever of the
  // two lets go first.
  platform::iokit::RetainPort(port);
  reg->callback = callback;
  reg->refcon = refcon;
  std::lock_guard lock(d.mutex);
  reg->connection = platform::iokit::NewPowerId(d);
  reg->notifier = platform::iokit::NewPowerId(d);
  d.registrations.push_back(reg);
  *thePortRef = port;
  *notifier = reg->notifier;
  return reg->connection;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  if (notifier == nullptr) {
    return kIOReturnBadArgument;
  }
  PowerDomain& d = platform::iokit::ThePowerDomain();
  IONotificationPort* released = nullptr;
  {
    std::lock_guard lock(d.mutex);
    // A copy of a notifier already deregistered matches nothing, so repeating the call gives
    // kIOReturnBadArgument.
    auto found = std::find_if(d.registrations.begin(), d.registrations.end(), [&](const auto& reg) {
      return reg->notifier == *notifier && !reg->deregistered;
    });
    if (*notifier == IO_OBJECT_NULL || found == d.registrations.end()) {
      return kIOReturnBadArgument;
    }
    (*found)->deregistered = true;
    (*found)->queue.clear();
    released = platform::iokit::CollectLocked(d, *found);
    *notifier = IO_OBJECT_NULL;
  }
  if (released != nullptr) {
    platform::iokit::ReleasePort(released);
  }
  return kIOReturnSuccess;
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  PowerDomain& d = platform::iokit::ThePowerDomain();
  std::lock_guard lock(d.mutex);
  auto found = std::find_if(d.registrations.begin(), d.registrations.end(), [&](const auto& reg) {
    return reg->connection == kernelPort && !reg->closed;
  });
  if (kernelPort == IO_OBJECT_NULL || found == d.registrations.end()) {
    return kIOReturnBadArgument;
  }
  Registration& reg = **found;
  // Only ids sent to this very registration count; one older than its newest 4096 is refused as
  // well.
  if (reg.sent.count(notificationID) == 0) {
    return kIOReturnBadArgument;
  }
  // Repeating an acknowledgement succeeds but leaves the count alone, so one client cannot stand
  // in for two.
  if (reg.acknowledged.count(notificationID) == 0) {
    platform::iokit::Remember(reg.acknowledged, notificationID);
    auto counted = d.acknowledgements.find(notificationID);
    if (counted != d.acknowledgements.end()) {
      ++counted->second;
    }
    // Several senders may be waiting for different ids; all wake and each checks its own count.
    d.acknowledged.notify_all();
  }
  return kIOReturnSuccess;
}
