// Change notifications of the dynamic store: which keys a store watches, the run-loop source
// that calls its callout, and the watch of the seat record behind the console user.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "networkState.h"
#include "store.h"

namespace platform::systemconfiguration {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<__SCDynamicStore*> stores;  // every live store
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

std::optional<std::string> Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  const char* text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Under the store's mutex.
bool Watches(const __SCDynamicStore& store, const std::string& key) {
  if (std::find(store.keys.begin(), store.keys.end(), key) != store.keys.end()) {
    return true;
  }
  return std::any_of(store.patterns.begin(), store.patterns.end(), [&](const auto& pattern) {
    return regexec(&pattern->regex, key.c_str(), 0, nullptr, 0) == 0;
  });
}

}  // namespace

struct SourceLink {
  __SCDynamicStore* store;
  CFRunLoopSourceRef source = nullptr;  // not owned: the link lives as long as the source
  std::vector<CFRunLoopRef> loops;      // one entry per mode the source is in; not owned
};

namespace {

// Under the store's mutex: the source is told that there is something to call out.
void Signal(__SCDynamicStore& store) {
  SourceLink* link = store.link;
  if (link == nullptr || link->source == nullptr || store.changed.empty()) {
    return;
  }
  CFRunLoopSourceSignal(link->source);
  for (CFRunLoopRef loop : link->loops) {
    CFRunLoopWakeUp(loop);
  }
}

// The run-loop source's callbacks; `info` is its SourceLink.
const void* RetainLink(const void* info) {
  CFRetain(static_cast<const SourceLink*>(info)->store);
  return info;
}

void ReleaseLink(const void* info) {
  auto* link = static_cast<SourceLink*>(const_cast<void*>(info));
  __SCDynamicStore* store = link->store;
  {
    std::lock_guard lock(store->mutex);
    if (store->link == link) {
      store->link = nullptr;
    }
  }
  delete link;
  CFRelease(store);
}

void Schedule(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* link = static_cast<SourceLink*>(info);
  std::lock_guard lock(link->store->mutex);
  link->loops.push_back(loop);
  Signal(*link->store);  // changes that came before the source was scheduled
}

void Cancel(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* link = static_cast<SourceLink*>(info);
  std::lock_guard lock(link->store->mutex);
  const auto found = std::find(link->loops.begin(), link->loops.end(), loop);
  if (found != link->loops.end()) {
    link->loops.erase(found);
  }
}

void Perform(void* info) {
  __SCDynamicStore* store = static_cast<SourceLink*>(info)->store;
  std::vector<std::string> changed;
  {
    std::lock_guard lock(store->mutex);
    changed.swap(store->changed);
  }
  if (changed.empty() || store->callout == nullptr) {
    return;
  }
  CFMutableArrayRef keys = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string& key : changed) {
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(),
                                                 kCFStringEncodingUTF8);
    CFArrayAppendValue(keys, text);
    CFRelease(text);
  }
  store->callout(store, keys, store->context.info);
  CFRelease(keys);
}

// The watch of the seat record: one thread for the process, started by the first store that
// watches anything, which tells of every change of the console user that the record makes.
class SeatWatcher {
 public:
  static SeatWatcher& Get() {
    static SeatWatcher* watcher = new SeatWatcher();
    return *watcher;
  }

  void Start() {
    std::call_once(m_started, [this] {
      m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (m_inotify < 0 || m_wake < 0) {
        return;
      }
      m_last = SeatUserName();
      std::thread([this] { Run(); }).detach();
    });
  }

  void Moved() {
    if (m_wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(m_wake, &one, sizeof(one));
    }
  }

 private:
  // The folder to watch for the record: its own, or the nearest one above it that exists.
  static std::string FolderFor(const std::string& path) {
    std::string folder = path.substr(0, path.find_last_of('/'));
    struct stat info {};
    while (!folder.empty() && ::stat(folder.c_str(), &info) != 0) {
      folder = folder.substr(0, folder.find_last_of('/'));
    }
    return folder.empty() ? "/" : folder;
  }

  // Watches the record's folder, or the nearest one above it; again until the folder to watch
  // stays the same, so that a folder made meanwhile is not missed.
  void Arm() {
    for (;;) {
      const std::string folder = FolderFor(SeatFile());
      if (folder == m_folder) {
        return;
      }
      if (m_watch >= 0) {
        inotify_rm_watch(m_inotify, m_watch);
      }
      m_folder = folder;
      m_watch = inotify_add_watch(m_inotify, folder.c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
    }
  }

  void Run() {
    for (;;) {
      Arm();
      // After arming, so that a change made before the watch began is not missed. While the
      // control interface gives the console user, the record's changes change nothing.
      std::optional<std::string> now = SeatUserName();
      if (now != m_last) {
        m_last = std::move(now);
        if (!ConsoleUserGiven()) {
          NotifyChanged({kConsoleUserKey});
        }
      }
      pollfd p[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        continue;
      }
      char events[4096];
      while (::read(m_inotify, events, sizeof(events)) > 0) {
      }
      uint64_t count;
      (void)!::read(m_wake, &count, sizeof(count));
      if ((p[0].revents & POLLIN) != 0) {
        m_folder.clear();  // a folder may have come or gone, or been made anew: watch again
      }
    }
  }

  std::once_flag m_started;
  int m_inotify = -1;
  int m_wake = -1;
  int m_watch = -1;
  std::string m_folder;
  std::optional<std::string> m_last;  // the record's user; only the thread touches it once started
};

}  // namespace

void NotifyChanged(const std::vector<std::string>& keys) {
  Registry& registry = TheRegistry();
  std::lock_guard registryLock(registry.mutex);
  for (__SCDynamicStore* store : registry.stores) {
    std::lock_guard lock(store->mutex);
    for (const std::string& key : keys) {
      if (Watches(*store, key) &&
          std::find(store->changed.begin(), store->changed.end(), key) == store->changed.end()) {
        store->changed.push_back(key);
      }
    }
    Signal(*store);
  }
}

void SeatFileMoved() { SeatWatcher::Get().Moved(); }

}  // namespace platform::systemconfiguration

using platform::systemconfiguration::TheRegistry;

__SCDynamicStore::__SCDynamicStore(std::string n, SCDynamicStoreCallBack c,
                                   const SCDynamicStoreContext* given)
    : Object(kTypeID), name(std::move(n)), callout(c) {
  if (given != nullptr) {
    context = *given;
    if (context.retain != nullptr) {
      context.info = const_cast<void*>(context.retain(context.info));
    }
  }
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.stores.push_back(this);
}

__SCDynamicStore::~__SCDynamicStore() {
  {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.stores, this);
  }
  if (context.release != nullptr) {
    context.release(context.info);
  }
}

CFStringRef SCDynamicStoreKeyCreateConsoleUser(CFAllocatorRef) {
  return CFStringCreateWithCString(kCFAllocatorDefault, platform::systemconfiguration::kConsoleUserKey,
                                   kCFStringEncodingUTF8);
}

Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys,
                                          CFArrayRef patterns) {
  auto* s = cf::MutableCast<__SCDynamicStore>(store, __func__);
  std::vector<std::string> keyTexts;
  std::vector<std::unique_ptr<platform::systemconfiguration::Pattern>> compiled;
  for (CFIndex i = 0; keys != nullptr && i < CFArrayGetCount(keys); ++i) {
    std::optional<std::string> key = platform::systemconfiguration::Text(CFArrayGetValueAtIndex(keys, i));
    if (!key) {
      return false;
    }
    keyTexts.push_back(std::move(*key));
  }
  for (CFIndex i = 0; patterns != nullptr && i < CFArrayGetCount(patterns); ++i) {
    std::optional<std::string> text =
        platform::systemconfiguration::Text(CFArrayGetValueAtIndex(patterns, i));
    if (!text) {
      return false;
    }
    auto pattern = std::make_unique<platform::systemconfiguration::Pattern>();
    // A pattern matches whole keys.
    const std::string anchored = "^(" + *text + ")$";
    if (regcomp(&pattern->regex, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      return false;
    }
    pattern->compiled = true;
    compiled.push_back(std::move(pattern));
  }
  const bool watching = !keyTexts.empty() || !compiled.empty();
  bool network = std::any_of(keyTexts.begin(), keyTexts.end(),
                             platform::systemconfiguration::IsNetworkKey);
  for (CFIndex i = 0; !network && patterns != nullptr && i < CFArrayGetCount(patterns); ++i) {
    network = platform::systemconfiguration::IsNetworkKey(
        *platform::systemconfiguration::Text(CFArrayGetValueAtIndex(patterns, i)));
  }
  {
    std::lock_guard lock(s->mutex);
    s->keys = std::move(keyTexts);
    s->patterns = std::move(compiled);
  }
  if (watching) {
    platform::systemconfiguration::SeatWatcher::Get().Start();
  }
  if (network) {
    platform::systemconfiguration::StartNetworkWatch();
  }
  return true;
}

CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef, SCDynamicStoreRef store,
                                                     CFIndex order) {
  auto* s = cf::MutableCast<__SCDynamicStore>(store, __func__);
  std::lock_guard lock(s->mutex);
  // One source per store while it lives; one that is being freed is not taken up again.
  if (s->link != nullptr && cf::ObjectOf(s->link->source)->TryRetain()) {
    return s->link->source;
  }
  auto* link = new platform::systemconfiguration::SourceLink{s, nullptr, {}};
  CFRunLoopSourceContext context{};
  context.version = 0;
  context.info = link;
  context.retain = platform::systemconfiguration::RetainLink;
  context.release = platform::systemconfiguration::ReleaseLink;
  context.schedule = platform::systemconfiguration::Schedule;
  context.cancel = platform::systemconfiguration::Cancel;
  context.perform = platform::systemconfiguration::Perform;
  link->source = CFRunLoopSourceCreate(kCFAllocatorDefault, order, &context);
  s->link = link;
  return link->source;
}

namespace platform::systemconfiguration::control {

void NotifyKeysChanged(const std::vector<std::string>& keys) { NotifyChanged(keys); }

}  // namespace platform::systemconfiguration::control
