/*
 * Turns changes in the macOS dynamic store into events for subscribed handlers. Start queues a
 * task whose run loop waits on the store; a changed key passes from SCStoreCallback to
 * NotifyListener, which splits it, finds the interface and its hardware address, and emits at most
 * one event on that same thread. One mutex orders Start and Stop and guards the task handle; the
 * other guards the run loop, its source and the stop flag, which the task shares with Stop and
 * Running.
 */
#include "trackers/netTracker/macos/netEventWatcher.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/weakMethod.h"
#include "macos/utils/cfStringUtils.h"
#include "tlmTask/tlmTask.h"

namespace telemetry::macos {

namespace {

// Regular expressions, not exact keys, so interfaces and services that appear later are matched
// too. State keys hold the live values, Setup keys the configured ones.
constexpr const char* kPatterns[] = {
    "State:/Network/Interface/.*/IPv4", "State:/Network/Interface/.*/IPv6",
    "Setup:/Network/Service/.*/IPv4",   "Setup:/Network/Service/.*/IPv6",
    "State:/Network/Interface/.*/Link",
};

// How long one turn of the run loop lasts at most, so that a stop that came before the loop
// ran is seen.
constexpr CFTimeInterval kRunSliceSeconds = 1.0;

// Never returns an empty list, and keeps empty tokens: "State:/Network/Interface/en7/Link" gives
// five tokens with "en7" at index 3, and "a//b" gives "a", "" and "b". The tokens are views into
// the given text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    tokens.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return tokens;
    }
    start = end + 1;
  }
}

CFArrayRef CreatePatternArray() {
  CFMutableArrayRef patterns =
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const char* pattern : kPatterns) {
    CFStringRef text = CreateCFStringFromString(pattern);
    // The array retains the string, so the reference from creating it is released at once.
    CFArrayAppendValue(patterns, text);
    CFRelease(text);
  }
  return patterns;
}

}  // namespace

_NetPhysicalAddress TlmMakeFrom(std::string_view text) {
  _NetPhysicalAddress address;
  if (text.empty()) {
    return address;
  }
  const std::vector<std::string_view> groups = Split(text, ':');
  // Checked before the first write, so the loop cannot run past the end of m_address.
  if (groups.size() > _NetPhysicalAddress::kMaxLength) {
    return address;
  }
  for (std::string_view group : groups) {
    // strtoul needs a terminated string, which a view into the text is not. A group such as "1ff"
    // reads as 0x1ff and is stored as 0xff.
    const std::string copy(group);
    const unsigned long value = std::strtoul(copy.c_str(), nullptr, 16);
    address.m_address[address.m_length++] = static_cast<uint8_t>(value & 0xff);
  }
  return address;
}

NetEventWatcher::NetEventWatcher() {
  // The store gets a bare pointer to the watcher, with no retain or release callbacks, so it does
  // not keep the watcher alive.
  SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
  CFRef<CFStringRef> name(CreateCFStringFromString("tlm.netEventWatcher"));
  m_store.Reset(SCDynamicStoreCreate(kCFAllocatorDefault, name.Get(), &SCStoreCallback, &context));
  CFRef<CFStringRef> prefsName(CreateCFStringFromString("tlm.netEventWatcher.prefs"));
  m_prefs.Reset(SCPreferencesCreate(kCFAllocatorDefault, prefsName.Get(), nullptr));
}

NetEventWatcher::~NetEventWatcher() {
  Stop();
}

void NetEventWatcher::Start() {
  std::lock_guard start(m_startMutex);
  if (m_task) {
    return;
  }
  {
    std::lock_guard lock(m_stateMutex);
    m_stopRequested = false;
  }
  m_task = quelt::task::CreateWorkTask(TlmTask::GetExecutor(),
                                       quelt::WeakMethod(this, &NetEventWatcher::RunLoopTask));
  m_task->Submit();
}

void NetEventWatcher::Stop() {
  std::lock_guard start(m_startMutex);
  if (!m_task) {
    return;
  }
  {
    // The flag reaches a task that has not yet taken its source; for one already looping, stopping
    // the run loop cuts its current slice short. The block ends before the wait below because the
    // task needs this mutex to finish, and holding it would deadlock.
    std::lock_guard lock(m_stateMutex);
    m_stopRequested = true;
    if (m_runLoop != nullptr && m_runLoopSource) {
      CFRunLoopRemoveSource(m_runLoop, m_runLoopSource.Get(), kCFRunLoopDefaultMode);
      CFRunLoopStop(m_runLoop);
    }
  }
  // Destroying the handle waits for a running task and keeps a queued one from running.
  m_task->Sync();
  m_task.reset();
}

bool NetEventWatcher::Running() {
  std::lock_guard lock(m_stateMutex);
  return m_runLoop != nullptr && m_runLoopSource &&
         CFRunLoopContainsSource(m_runLoop, m_runLoopSource.Get(), kCFRunLoopDefaultMode);
}

quelt::SignalConnection NetEventWatcher::SubscribeNetEvent(Handler handler) {
  return m_signal.Connect(std::move(handler));
}

void NetEventWatcher::RunLoopTask() {
  CFRef<CFArrayRef> patterns(CreatePatternArray());
  SCDynamicStoreSetNotificationKeys(m_store.Get(), nullptr, patterns.Get());
  {
    std::lock_guard lock(m_stateMutex);
    // Checking the flag and publishing the loop happen under one lock, so Stop either finds the
    // loop to stop or has set the flag in time to be seen here.
    if (m_stopRequested) {
      return;
    }
    m_runLoopSource.Reset(SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, m_store.Get(), 0));
    if (!m_runLoopSource) {
      return;
    }
    m_runLoop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(m_runLoop, m_runLoopSource.Get(), kCFRunLoopDefaultMode);
  }
  while (true) {
    {
      std::lock_guard lock(m_stateMutex);
      if (m_stopRequested) {
        break;
      }
    }
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, kRunSliceSeconds, false);
  }
  std::lock_guard lock(m_stateMutex);
  // After Stop the source is already gone from the loop, and removing it again has no effect. The
  // pointer is cleared because the thread belongs to the executor and must not have its run loop
  // stopped later on.
  CFRunLoopRemoveSource(m_runLoop, m_runLoopSource.Get(), kCFRunLoopDefaultMode);
  m_runLoop = nullptr;
  m_runLoopSource.Reset();
}

void NetEventWatcher::SCStoreCallback(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                      void* context) {
  auto* self = static_cast<NetEventWatcher*>(context);
  if (self == nullptr || changedKeys == nullptr) {
    return;
  }
  const CFIndex count = CFArrayGetCount(changedKeys);
  for (CFIndex i = 0; i < count; ++i) {
    self->NotifyListener(store,
                         static_cast<CFStringRef>(CFArrayGetValueAtIndex(changedKeys, i)));
  }
}

void NetEventWatcher::NotifyListener(SCDynamicStoreRef, CFStringRef key) {
  const quelt::PlatformString text = GetStringFromCFString(key);
  const std::vector<std::string_view> tokens = Split(text, '/');
  // A key needs at least five tokens: "State:/Network/Interface/en7" has four and is dropped.
  // Tokens after the fifth are ignored.
  if (tokens.size() < 5) {
    return;
  }
  std::optional<quelt::PlatformString> name;
  if (quelt::PlatformStringCaseInsensitiveEquals(tokens[2], "Service")) {
    name = InterfaceFor(tokens[3]);
  } else if (quelt::PlatformStringCaseInsensitiveEquals(tokens[2], "Interface")) {
    name = quelt::PlatformString(std::string(tokens[3]));
  }
  if (!name || name->empty()) {
    return;
  }
  NetEvent event;
  if (quelt::PlatformStringCaseInsensitiveEquals(tokens[4], "Link")) {
    event.m_type = NetNotifTypeFlag::ConnectionChange;
  } else if (quelt::PlatformStringCaseInsensitiveEquals(tokens[4], "IPv4") ||
             quelt::PlatformStringCaseInsensitiveEquals(tokens[4], "IPv6")) {
    event.m_type = NetNotifTypeFlag::PropertyChange;
  } else {
    return;
  }
  event.m_interfaceName = std::move(*name);
  event.m_physicalAddress = PhysicalAddressForInterface(event.m_interfaceName);
  m_signal.Emit(event);
}

std::optional<quelt::PlatformString> NetEventWatcher::InterfaceFor(std::string_view serviceId) {
  if (!m_prefs) {
    return std::nullopt;
  }
  CFRef<CFStringRef> id(CreateCFStringFromString(serviceId));
  CFRef<SCNetworkServiceRef> service(SCNetworkServiceCopy(m_prefs.Get(), id.Get()));
  if (!service) {
    return std::nullopt;
  }
  SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service.Get());
  if (interface == nullptr) {
    return std::nullopt;
  }
  CFStringRef bsdName = SCNetworkInterfaceGetBSDName(interface);
  if (bsdName == nullptr) {
    return std::nullopt;
  }
  // The name is only borrowed from the service, so it is copied before the service is released on
  // return.
  return GetStringFromCFString(bsdName);
}

_NetPhysicalAddress NetEventWatcher::PhysicalAddressForInterface(
    const quelt::PlatformString& name) {
  // The array owns the interfaces and their strings, so the address is parsed before the array is
  // released. The first interface of that name decides, even when it has no hardware address.
  CFRef<CFArrayRef> interfaces(SCNetworkInterfaceCopyAll());
  if (!interfaces) {
    return {};
  }
  const CFIndex count = CFArrayGetCount(interfaces.Get());
  for (CFIndex i = 0; i < count; ++i) {
    auto interface =
        static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces.Get(), i));
    CFStringRef bsdName = SCNetworkInterfaceGetBSDName(interface);
    if (bsdName == nullptr ||
        !quelt::PlatformStringCaseInsensitiveEquals(GetStringFromCFString(bsdName), name)) {
      continue;
    }
    CFStringRef hardware = SCNetworkInterfaceGetHardwareAddressString(interface);
    return hardware != nullptr ? TlmMakeFrom(GetStringFromCFString(hardware))
                               : _NetPhysicalAddress{};
  }
  return {};
}

}  // namespace telemetry::macos
