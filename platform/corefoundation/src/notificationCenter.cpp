// The distributed notification center: registrations, posting and delivery on the main queue.
//
// Locking: one mutex guards the registrations, the receiver and the record of the callback
// that runs now; callbacks run without it. Received notifications travel from the receiver's
// queue to the main queue as Delivery objects; each delivery looks the registrations up when it
// runs and checks each one again, under the mutex, right before its callback.
#include <CoreFoundation/CFNotificationCenter.h>
#include <CoreFoundation/CFString.h>
#include <corefoundation/Control.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/threadLocal.h"
#include "notificationTransport.h"
#include "object.h"

namespace {

// One call of Add, held as plain text rather than as CF strings. The three of observer, name and
// object identify it: Add keeps at most one entry for each such combination.
struct Registration {
  // Taken from m_lastId and not used again, so a registration that is removed and added anew
  // counts as a different one for a delivery under way.
  uint64_t id;
  const void* observer;
  CFNotificationCallback callback;
  std::optional<std::string> name;    // none: every name
  std::optional<std::string> object;  // none: every object
};

// One received notification on its way to the main queue.
struct Delivery {
  cf::notify::Message message;
  CFNotificationPosterCredentials poster{};
};

// Points at the poster of the notification whose callback runs on this thread, and is null outside
// callbacks. Deliver sets and restores it; the pointer is borrowed from the Delivery.
constinit quelt::ThreadLocal<const CFNotificationPosterCredentials*> t_poster;

std::optional<std::string> TextOrNone(CFTypeRef string, const char* function) {
  if (string == nullptr) {
    return std::nullopt;
  }
  return cf::Text(static_cast<CFStringRef>(string), function);
}

}  // namespace

struct __CFNotificationCenter final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kNotificationCenterTypeID;
  __CFNotificationCenter() : Object(kTypeID) {}

  // An equal registration gets the new callback in place, so it keeps its id and its position in
  // the delivery order and no second call results.
  void Add(const void* observer, CFNotificationCallback callback, std::optional<std::string> name,
           std::optional<std::string> object) {
    std::lock_guard lock(m_mutex);
    for (Registration& r : m_registrations) {
      if (r.observer == observer && r.name == name && r.object == object) {
        r.callback = callback;
        return;
      }
    }
    m_registrations.push_back({++m_lastId, observer, callback, std::move(name), std::move(object)});
    // Opened with the first registration and kept until the last one goes. After a failure the
    // registration stays, and the next new registration tries again.
    if (!m_receiver) {
      std::string why;
      m_receiver = cf::notify::Receiver::Open(
          [this](cf::notify::Message&& message, const CFNotificationPosterCredentials& poster) {
            // Queue takes no lock, so a notification that comes in while Add or Remove holds the
            // mutex is not held up by it.
            Queue(std::move(message), poster);
          },
          &why);
      if (!m_receiver) {
        // Notifications of this process (the control interface) still arrive.
        fprintf(stderr, "CoreFoundation: distributed notifications of other processes will not "
                        "arrive: %s\n", why.c_str());
      }
    }
  }

  // A none name or object stands for all of them; removeAll for every registration.
  void Remove(const void* observer, const std::optional<std::string>& name,
              const std::optional<std::string>& object, bool removeAll) {
    std::unique_lock lock(m_mutex);
    std::erase_if(m_registrations, [&](const Registration& r) {
      // A given name matches just the registrations made with that name: removing "N" leaves one
      // that was made for every name, because none does not equal "N".
      return r.observer == observer &&
             (removeAll || ((!name || r.name == name) && (!object || r.object == object)));
    });
    if (m_registrations.empty()) {
      m_receiver.reset();
    }
    // Rule 10: a callback of this observer that runs now on another thread ends first.
    m_idle.wait(lock, [&] {
      return m_runningObserver != observer || m_runningThread == std::this_thread::get_id() ||
             !m_running;
    });
  }

  // From the receiver's queue, or from a post through the control interface.
  void Queue(cf::notify::Message&& message, const CFNotificationPosterCredentials& poster) {
    // fetch_add returns the count before this notification. With a bound of N, a count of N - 1
    // still lets it in, while N refuses it and the addition is taken back.
    if (m_pending.fetch_add(1) >= kCFNotificationMaxPending) {
      m_pending.fetch_sub(1);
      cf::notify::Complain("the main queue has not taken the notifications received before");
      return;
    }
    auto* delivery = new Delivery{std::move(message), poster};
    dispatch_async_f(dispatch_get_main_queue(), delivery, [](void* context) {
      // Takes ownership at once, so the Delivery is freed on whichever path Deliver returns. The
      // lambda captures nothing because dispatch_async_f wants a plain function and one context
      // pointer.
      std::unique_ptr<Delivery> owned(static_cast<Delivery*>(context));
      CFNotificationCenterGetDistributedCenter()->Deliver(*owned);
    });
  }

  // On the main thread.
  void Deliver(const Delivery& delivery) {
    // The notification leaves the bound as soon as its turn comes, before its callbacks, so a slow
    // callback holds no place of its own notification.
    m_pending.fetch_sub(1);
    const cf::notify::Message& message = delivery.message;
    // Copies, so that callbacks may add and remove registrations without disturbing the loop
    // below. A registration added by a callback does not get this notification.
    std::vector<Registration> matching;
    {
      std::lock_guard lock(m_mutex);
      for (const Registration& r : m_registrations) {
        // A message without an object reaches just the registrations for every object, since a
        // none object never equals a text.
        if ((!r.name || *r.name == message.name) && (!r.object || r.object == message.object)) {
          matching.push_back(r);
        }
      }
    }
    // Without a receiver the userInfo is not even parsed.
    if (matching.empty()) {
      return;
    }
    std::string why;
    CFDictionaryRef userInfo = nullptr;
    if (!cf::notify::ReadUserInfo(message.userInfo, &userInfo, &why)) {
      cf::notify::Complain(why);
      return;
    }
    CFStringRef name = cf::MakeString(message.name);
    CFStringRef object = message.object ? cf::MakeString(*message.object) : nullptr;
    for (const Registration& r : matching) {
      {
        std::lock_guard lock(m_mutex);
        // Looks for the id and not the observer: if registration 3 was removed and added again as
        // 4, this delivery skips it.
        const bool stillThere = std::any_of(
            m_registrations.begin(), m_registrations.end(),
            [&](const Registration& current) { return current.id == r.id; });
        if (!stillThere) {
          continue;
        }
        // Recorded under the same lock as the check above. A removal thus either comes first and
        // the callback is skipped, or it finds the record and waits.
        m_running = true;
        m_runningObserver = r.observer;
        m_runningThread = std::this_thread::get_id();
      }
      // Kept because a callback may run the main run loop and so start a delivery inside this one.
      // Afterwards the outer callback sees its own poster again.
      const CFNotificationPosterCredentials* outer = t_poster.Get();
      t_poster.Set(&delivery.poster);
      r.callback(this, const_cast<void*>(r.observer), name, object, userInfo);
      t_poster.Set(outer);
      {
        // The record changes under the mutex, so that a removal cannot test it, miss the change
        // and then sleep through the notify below.
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_runningObserver = nullptr;
      }
      m_idle.notify_all();
    }
    // All callbacks of one delivery share these objects; one that needs them longer has to retain
    // them.
    CFRelease(name);
    if (object != nullptr) {
      CFRelease(object);
    }
    if (userInfo != nullptr) {
      CFRelease(userInfo);
    }
  }

  bool HasReceiver() {
    std::lock_guard lock(m_mutex);
    return m_receiver != nullptr;
  }

 private:
  // Guards the members below except m_pending, which Queue changes without it.
  std::mutex m_mutex;
  // Signalled after each callback; Remove waits on it.
  std::condition_variable m_idle;
  // In the order of adding, which is also the order of the callbacks for one notification.
  std::vector<Registration> m_registrations;
  uint64_t m_lastId = 0;
  std::unique_ptr<cf::notify::Receiver> m_receiver;
  bool m_running = false;
  const void* m_runningObserver = nullptr;
  std::thread::id m_runningThread;
  // Notifications handed to the main queue whose Deliver has not begun.
  std::atomic<size_t> m_pending{0};
};

namespace {

// Checks a post against the bounds; false (after one line on stderr) when it breaks one.
bool MakeMessage(CFStringRef name, const void* object, CFDictionaryRef userInfo,
                 cf::notify::Message* message) {
  std::string why;
  if (!cf::notify::MakeMessage(name, object, userInfo, message, &why)) {
    fprintf(stderr, "CoreFoundation: distributed notification not posted: %s\n", why.c_str());
    fflush(stderr);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

CFTypeID CFNotificationCenterGetTypeID(void) { return cf::kNotificationCenterTypeID; }

// The static is made on first use, and the language lets just one thread make it when several ask
// at once.
CFNotificationCenterRef CFNotificationCenterGetDistributedCenter(void) {
  // Never freed: deliveries and exit-time callers may still reach it.
  static __CFNotificationCenter* center = [] {
    auto* made = new __CFNotificationCenter;
    made->MakeConstant();
    return made;
  }();
  return center;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void* object, CFNotificationSuspensionBehavior) {
  auto* c = cf::MutableCast<__CFNotificationCenter>(center, __func__);
  if (callBack == nullptr) {
    cf::Fatal(__func__, "no callback");
  }
  // Other centers may compare objects by address, but here the object is compared by its text and
  // travels between processes, so it has to be a string.
  if (object != nullptr && !cf::Is<__CFString>(object)) {
    cf::Fatal(__func__, "the object of a distributed notification must be a string");
  }
  // The suspension behavior has no effect here. The registration holds the text of both strings,
  // so it does not depend on the caller keeping them.
  c->Add(observer, callBack, TextOrNone(name, __func__), TextOrNone(object, __func__));
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        CFStringRef name, const void* object) {
  auto* c = cf::MutableCast<__CFNotificationCenter>(center, __func__);
  if (object != nullptr && !cf::Is<__CFString>(object)) {
    cf::Fatal(__func__, "the object of a distributed notification must be a string");
  }
  c->Remove(observer, TextOrNone(name, __func__), TextOrNone(object, __func__), false);
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer) {
  cf::MutableCast<__CFNotificationCenter>(center, __func__)
      ->Remove(observer, std::nullopt, std::nullopt, true);
}

// Does not look at the registrations or the main queue: observers in this process get the
// notification through their receiver, as those of other processes do. The options are not used.
void CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterRef center,
                                                     CFNotificationName name, const void* object,
                                                     CFDictionaryRef userInfo, CFOptionFlags) {
  cf::Cast<__CFNotificationCenter>(center, __func__);
  cf::notify::Message message;
  if (MakeMessage(name, object, userInfo, &message)) {
    cf::notify::SendToAll(cf::notify::Encode(message));
  }
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFNotificationName name,
                                          const void* object, CFDictionaryRef userInfo,
                                          Boolean) {
  CFNotificationCenterPostNotificationWithOptions(center, name, object, userInfo, 0);
}

Boolean CFNotificationCenterGetPosterCredentials(CFNotificationCenterRef center,
                                                 CFNotificationPosterCredentials* credentials) {
  cf::Cast<__CFNotificationCenter>(center, __func__);
  // The value belongs to the calling thread, so a thread that a callback starts gets false here
  // even while that callback runs. On false, the caller's struct is left untouched.
  const CFNotificationPosterCredentials* poster = t_poster.Get();
  if (poster == nullptr || credentials == nullptr) {
    return false;
  }
  *credentials = *poster;
  return true;
}

}  // extern "C"

namespace platform::corefoundation::control {

// Skips the transport and goes straight to the main queue, so it works without a receiver, and the
// callback sees the credentials given here. True means that the message kept the bounds; Queue may
// still drop it when too many are pending.
bool PostDistributedNotification(CFStringRef name, CFStringRef object, CFDictionaryRef userInfo,
                                 const NotificationPoster& poster) {
  cf::notify::Message message;
  if (!MakeMessage(name, object, userInfo, &message)) {
    return false;
  }
  CFNotificationCenterGetDistributedCenter()->Queue(
      std::move(message), CFNotificationPosterCredentials{poster.uid, poster.gid, poster.pid});
  return true;
}

size_t PostDistributedNotificationToAll(CFStringRef name, CFStringRef object,
                                        CFDictionaryRef userInfo, bool* refused) {
  cf::notify::Message message;
  const bool made = MakeMessage(name, object, userInfo, &message);
  // Lets the caller tell a refused message from one that reached nobody, as both return 0.
  if (refused != nullptr) {
    *refused = !made;
  }
  return made ? cf::notify::SendToAll(cf::notify::Encode(message)) : 0;
}

std::string DistributedNotificationFolder() { return cf::notify::FolderPath(); }

bool ReceivesDistributedNotifications() {
  return CFNotificationCenterGetDistributedCenter()->HasReceiver();
}

}  // namespace platform::corefoundation::control
