#include "NetworkEvents/netEventWatcher.h"

#include <regex.h>

#include "Common/Logger.h"
#include "Common/cfUtils.h"

namespace Pelmora {

namespace {

constexpr int64_t kStopWaitSeconds = 5;
constexpr CFTimeInterval kRunSliceSeconds = 30;

// One of the watched patterns, compiled once, searched anywhere in a key.
class Pattern {
 public:
  explicit Pattern(const char* text) {
    m_compiled = ::regcomp(&m_regex, text, REG_EXTENDED | REG_NOSUB) == 0;
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool found(const std::string& key) const {
    return m_compiled && ::regexec(&m_regex, key.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t m_regex{};
  bool m_compiled = false;
};

// The patterns live as long as the process: a watch may still classify during exit.
const Pattern& LinkState() {
  static const Pattern* pattern = new Pattern(NetEventWatcher::stateIntLinkPattern);
  return *pattern;
}
const Pattern& Ipv4State() {
  static const Pattern* pattern = new Pattern(NetEventWatcher::stateIntV4Pattern);
  return *pattern;
}
const Pattern& Ipv6State() {
  static const Pattern* pattern = new Pattern(NetEventWatcher::stateIntV6Pattern);
  return *pattern;
}
const Pattern& Ipv4Setup() {
  static const Pattern* pattern = new Pattern(NetEventWatcher::setupSvcV4Pattern);
  return *pattern;
}
const Pattern& Ipv6Setup() {
  static const Pattern* pattern = new Pattern(NetEventWatcher::setupSvcV6Pattern);
  return *pattern;
}

// The key's parts between "/", empty ones dropped.
std::vector<std::string> Parts(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = std::min(key.find('/', start), key.size());
    if (end > start) {
      parts.push_back(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

CFRef<CFArrayRef> PatternList() {
  CFMutableArrayRef patterns = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const char* text : {NetEventWatcher::stateIntV4Pattern, NetEventWatcher::stateIntV6Pattern,
                           NetEventWatcher::stateIntLinkPattern, NetEventWatcher::setupSvcV4Pattern,
                           NetEventWatcher::setupSvcV6Pattern}) {
    CFRef<CFStringRef> pattern = makeCFString(text);
    CFArrayAppendValue(patterns, pattern.get());
  }
  return CFRef<CFArrayRef>(patterns);
}

}  // namespace

NetEventWatcher::NetEventWatcher()
    : m_execQueue(dispatch_queue_create("NetTrackerQueue", DISPATCH_QUEUE_SERIAL)),
      m_group(dispatch_group_create()) {}

NetEventWatcher::~NetEventWatcher() {
  // No watch runs: a running one holds the watcher.
  dispatch_release(m_group);
  dispatch_release(m_execQueue);
}

void NetEventWatcher::startWatch(Handler handler) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
    generation = ++m_started;
  }
  std::weak_ptr<NetEventWatcher> weak = weak_from_this();
  dispatch_group_async(m_group, m_execQueue, [weak, generation] {
    if (auto self = weak.lock()) {
      self->setupWatchSource(generation);
    }
  });
}

void NetEventWatcher::setupWatchSource(uint64_t generation) {
  SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
  CFRef<CFStringRef> name = makeCFString("network changed");
  CFRef<SCDynamicStoreRef> store(
      SCDynamicStoreCreate(kCFAllocatorDefault, name.get(), changed, &context));
  if (!store) {
    return;
  }
  SCDynamicStoreSetNotificationKeys(store.get(), nullptr, PatternList().get());
  CFRef<CFRunLoopSourceRef> source(
      SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, store.get(), 0));
  if (!source) {
    return;
  }
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  {
    std::lock_guard lock(m_mutex);
    if (generation <= m_stopped) {
      return;  // stopped before it started: it never watches
    }
    m_runloopSource = static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(source.get())));
    m_runloop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(loop)));
    m_running = true;
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
  }
  bool failed = false;
  for (;;) {
    const CFRunLoopRunResult result =
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, kRunSliceSeconds, false);
    if (!m_running) {
      break;
    }
    if (result == kCFRunLoopRunFinished) {
      failed = true;
      break;
    }
  }
  if (failed) {
    Logger::shared().log(LogLevel::error, "Failed to start the runloop to monitor network change.");
  }
  // The source leaves this worker's run loop, which other work may run later.
  std::lock_guard lock(m_mutex);
  CFRunLoopRemoveSource(loop, source.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceInvalidate(source.get());
  CFRelease(m_runloopSource);
  CFRelease(m_runloop);
  m_runloopSource = nullptr;
  m_runloop = nullptr;
  m_running = false;
}

void NetEventWatcher::stopWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = m_started;
    m_running = false;
    if (m_runloopSource != nullptr && m_runloop != nullptr &&
        CFRunLoopContainsSource(m_runloop, m_runloopSource, kCFRunLoopDefaultMode)) {
      CFRunLoopSourceInvalidate(m_runloopSource);
      CFRunLoopRemoveSource(m_runloop, m_runloopSource, kCFRunLoopDefaultMode);
      CFRunLoopStop(m_runloop);
    }
  }
  if (dispatch_group_wait(
          m_group, dispatch_time(DISPATCH_TIME_NOW,
                                 kStopWaitSeconds * static_cast<int64_t>(NSEC_PER_SEC))) != 0) {
    Logger::shared().log(LogLevel::debug, "Failed to stop the net event watcher.");
  }
  std::lock_guard lock(m_mutex);
  m_handler = nullptr;
}

void NetEventWatcher::changed(SCDynamicStoreRef, CFArrayRef keys, void* info) {
  if (info != nullptr && keys != nullptr) {
    static_cast<NetEventWatcher*>(info)->handleKeys(keys);
  }
}

void NetEventWatcher::handleKeys(CFArrayRef keys) {
  for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
    const std::optional<std::string> key = stringFrom(CFArrayGetValueAtIndex(keys, i));
    if (!key) {
      continue;
    }
    for (const auto& [name, kind] : classify(*key)) {
      Handler handler;
      {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
      }
      if (handler) {
        handler(name, kind);
      }
    }
  }
}

std::vector<std::pair<std::string, NetNotifTypeFlag>> NetEventWatcher::classify(
    const std::string& key) {
  std::vector<std::pair<std::string, NetNotifTypeFlag>> calls;
  const std::vector<std::string> parts = Parts(key);
  if (parts.size() <= 2) {
    return calls;
  }
  const std::string& name = parts[parts.size() - 2];
  if (LinkState().found(key)) {
    calls.emplace_back(name, NetNotifTypeFlag::ConnectionChange);
  }
  if (Ipv4State().found(key) || Ipv6State().found(key)) {
    calls.emplace_back(name, NetNotifTypeFlag::PropertyChange);
  }
  if (Ipv4Setup().found(key) || Ipv6Setup().found(key)) {
    if (std::optional<std::string> bsdName = interfaceOfService(name)) {
      calls.emplace_back(*bsdName, NetNotifTypeFlag::PropertyChange);
    }
  }
  return calls;
}

std::optional<std::string> NetEventWatcher::interfaceOfService(const std::string& serviceId) {
  CFRef<CFStringRef> prefsName = makeCFString("ServicePrefs");
  CFRef<SCPreferencesRef> prefs(SCPreferencesCreate(kCFAllocatorDefault, prefsName.get(), nullptr));
  CFRef<CFStringRef> id = makeCFString(serviceId);
  if (!prefs || !id) {
    return std::nullopt;
  }
  CFRef<SCNetworkServiceRef> service(SCNetworkServiceCopy(prefs.get(), id.get()));
  if (!service) {
    return std::nullopt;
  }
  SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service.get());
  if (interface == nullptr) {
    return std::nullopt;
  }
  return stringFrom(SCNetworkInterfaceGetBSDName(interface));
}

}  // namespace Pelmora
