/*
 * Delivers workspace notifications inside the process and simulates the application switches,
 * sleep and wake that cause them. The control functions change or announce state and post through
 * the shared workspace's notification center, which calls the matching handlers on the posting
 * thread. A post takes a snapshot of the matching subscriptions under the center's mutex, then
 * runs the handlers without it, so they can add, remove or post themselves. Removal takes a
 * subscription out of the list and waits until no other thread is still using it.
 */
#include <AppKit/AppKit.h>
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "appkit/Control.h"

const NSNotificationName NSWorkspaceDidActivateApplicationNotification =
    CFSTR("NSWorkspaceDidActivateApplicationNotification");
const NSNotificationName NSWorkspaceDidDeactivateApplicationNotification =
    CFSTR("NSWorkspaceDidDeactivateApplicationNotification");
const NSNotificationName NSWorkspaceWillSleepNotification =
    CFSTR("NSWorkspaceWillSleepNotification");
const NSNotificationName NSWorkspaceDidWakeNotification = CFSTR("NSWorkspaceDidWakeNotification");
const CFStringRef NSWorkspaceApplicationKey = CFSTR("NSWorkspaceApplicationKey");

namespace {

// Entries are keyed by text, so two distinct string objects with the same characters reach the
// same entry.
std::string KeyText(CFStringRef key) {
  if (key == nullptr) {
    return {};
  }
  const char* text = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
  return text != nullptr ? text : std::string();
}

// The pointer test also makes two null names equal; the null checks keep null away from CFEqual.
bool SameName(CFStringRef a, CFStringRef b) {
  return a == b || (a != nullptr && b != nullptr && CFEqual(a, b));
}

}  // namespace

std::shared_ptr<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(
    pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. EPERM still means that it
  // exists but belongs to someone else. Zero and negative pids are refused first because kill
  // would take them as process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) {
    return nullptr;
  }
  return std::make_shared<NSRunningApplication>(pid);
}

std::shared_ptr<const NSObject> NSDictionary::objectForKey(CFStringRef key) const {
  const auto found = m_objects.find(KeyText(key));
  return found != m_objects.end() ? found->second : nullptr;
}

void NSDictionary::setObject(std::shared_ptr<const NSObject> object, CFStringRef key) {
  m_objects[KeyText(key)] = std::move(object);
}

NSNotification::NSNotification(NSNotificationName name, const void* object,
                               std::shared_ptr<const NSDictionary> userInfo)
    : m_name(name), m_object(object), m_userInfo(std::move(userInfo)) {
  if (m_name != nullptr) {
    CFRetain(m_name);
  }
}

// Delegating gives the copy its own retain on the name, which balances the release in its
// destructor.
NSNotification::NSNotification(const NSNotification& other)
    : NSNotification(other.m_name, other.m_object, other.m_userInfo) {}

NSNotification::~NSNotification() {
  if (m_name != nullptr) {
    CFRelease(m_name);
  }
}

struct NSNotificationCenter::State {
  struct Subscription {
    const void* observer;
    Handler handler;
    CFStringRef name;  // retained; null for every name
    const void* object;
    // Atomic because a post reads it without the mutex just before calling the handler.
    std::atomic<bool> removed{false};
    // One entry for each post that has picked this subscription and not finished with it, even
    // before its handler starts. A nested post on the same thread adds the same id again.
    std::vector<std::thread::id> running;  // under the mutex
  };

  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::shared_ptr<Subscription>> subscriptions;

  // Takes the subscriptions that `match` picks out of the list, then waits until none of them
  // runs on another thread.
  template <class Match>
  void Remove(Match match) {
    std::vector<std::shared_ptr<Subscription>> removed;
    std::unique_lock lock(mutex);
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
      if (match(**it)) {
        (*it)->removed = true;
        removed.push_back(*it);
        it = subscriptions.erase(it);
      } else {
        ++it;
      }
    }
    const std::thread::id self = std::this_thread::get_id();
    // Entries of the calling thread are ignored: a handler that removes itself would otherwise
    // wait for its own return. Posts on other threads must drop their entries first, so after this
    // wait none of them can enter the handler.
    finished.wait(lock, [&] {
      return std::all_of(removed.begin(), removed.end(), [&](const auto& s) {
        return std::all_of(s->running.begin(), s->running.end(),
                           [&](std::thread::id id) { return id == self; });
      });
    });
    lock.unlock();
    // The names can be released without the mutex: posts read a name only while walking the list,
    // and these subscriptions have left it.
    for (const auto& s : removed) {
      if (s->name != nullptr) {
        CFRelease(s->name);
        s->name = nullptr;
      }
    }
  }
};

NSNotificationCenter::NSNotificationCenter() : m_state(std::make_unique<State>()) {}

NSNotificationCenter::~NSNotificationCenter() {
  m_state->Remove([](const State::Subscription&) { return true; });
}

// Adding the same observer again makes a further subscription, so its handlers are called once for
// each match. The name is retained, but the observer and object are plain pointers used only for
// comparison.
void NSNotificationCenter::addObserver(const void* observer, Handler handler,
                                       NSNotificationName name, const void* object) {
  auto subscription = std::make_shared<State::Subscription>();
  subscription->observer = observer;
  subscription->handler = std::move(handler);
  subscription->name = name;
  if (name != nullptr) {
    CFRetain(name);
  }
  subscription->object = object;
  std::lock_guard lock(m_state->mutex);
  m_state->subscriptions.push_back(std::move(subscription));
}

void NSNotificationCenter::removeObserver(const void* observer) {
  m_state->Remove([observer](const State::Subscription& s) { return s.observer == observer; });
}

// A null name or object here matches any subscription of the observer. A given name does not match
// a subscription made for every name, so that one stays.
void NSNotificationCenter::removeObserver(const void* observer, NSNotificationName name,
                                          const void* object) {
  m_state->Remove([&](const State::Subscription& s) {
    return s.observer == observer && (name == nullptr || SameName(s.name, name)) &&
           (object == nullptr || s.object == object);
  });
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  State& state = *m_state;
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::shared_ptr<State::Subscription>> matching;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& s : state.subscriptions) {
      if ((s->name == nullptr || SameName(s->name, notification.name())) &&
          (s->object == nullptr || s->object == notification.object())) {
        // Marked in the same locked section that selects it, so a removal sees this post even
        // while earlier handlers are still running.
        s->running.push_back(self);
        matching.push_back(s);
      }
    }
  }
  // The snapshot's shared ownership keeps a handler and its captures alive even if it removes
  // itself during the call. A subscription removed since the snapshot is skipped, but its entry
  // must still be erased or the remover would wait forever.
  for (const auto& s : matching) {
    if (!s->removed) {
      s->handler(notification);
    }
    std::lock_guard lock(state.mutex);
    // Erases a single entry, not all with this id: with a nested post the list holds the thread
    // twice, and the outer post still needs its own.
    s->running.erase(std::find(s->running.begin(), s->running.end(), self));
    state.finished.notify_all();
  }
}

void NSNotificationCenter::postNotificationName(NSNotificationName name, const void* object,
                                                std::shared_ptr<const NSDictionary> userInfo) {
  postNotification(NSNotification(name, object, std::move(userInfo)));
}

NSWorkspace* NSWorkspace::sharedWorkspace() {
  // Never deleted, so it stays usable while static objects are being destroyed at exit.
  static NSWorkspace* workspace = new NSWorkspace();
  return workspace;
}

namespace platform::appkit::control {

namespace {

struct WindowServer {
  std::mutex order;  // held across the posts of one change, so changes do not interleave
  std::mutex mutex;  // guards `active`
  std::optional<pid_t> active;
};

WindowServer& TheWindowServer() {
  static WindowServer* server = new WindowServer();
  return *server;
}

void PostApplication(NSNotificationName name, pid_t pid) {
  auto info = std::make_shared<NSDictionary>();
  info->setObject(std::make_shared<NSRunningApplication>(pid), NSWorkspaceApplicationKey);
  NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
  workspace->notificationCenter()->postNotificationName(name, workspace, std::move(info));
}

void Post(NSNotificationName name) {
  NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
  workspace->notificationCenter()->postNotificationName(name, workspace);
}

// Makes `next` the active application and posts the change.
void Switch(std::optional<pid_t> next) {
  WindowServer& server = TheWindowServer();
  std::lock_guard order(server.order);
  std::optional<pid_t> previous;
  {
    std::lock_guard lock(server.mutex);
    // Two empty values are equal too, so deactivating when nothing is active posts nothing.
    if (server.active == next) {
      return;
    }
    previous = server.active;
    server.active = next;
  }
  // Going from 101 to 202 posts the deactivation of 101, then the activation of 202. `mutex` is
  // free by now, so a handler can call ActiveApplication and already gets 202. `order` is still
  // held, so a handler must not switch applications itself.
  if (previous) {
    PostApplication(NSWorkspaceDidDeactivateApplicationNotification, *previous);
  }
  if (next) {
    PostApplication(NSWorkspaceDidActivateApplicationNotification, *next);
  }
}

}  // namespace

void ActivateApplication(pid_t pid) { Switch(pid); }

void DeactivateApplication() { Switch(std::nullopt); }

std::optional<pid_t> ActiveApplication() {
  WindowServer& server = TheWindowServer();
  std::lock_guard lock(server.mutex);
  return server.active;
}

void WillSleep() { Post(NSWorkspaceWillSleepNotification); }

void DidWake() { Post(NSWorkspaceDidWakeNotification); }

// Posts nothing, so activating the same pid afterwards counts as a change again.
void Reset() {
  WindowServer& server = TheWindowServer();
  std::lock_guard lock(server.mutex);
  server.active.reset();
}

}  // namespace platform::appkit::control
