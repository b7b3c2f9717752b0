// The AppKit stand-in: the shared application and its event loop, the shared workspace, its
// notification center and the running applications that its notifications name.
//
// The platform's classes are Objective-C; here they are C++ classes of the same names whose
// member functions are named after the platform's selectors, so that calling code reads as it
// does on the platform. Objects are held by shared pointers where the platform counts
// references.
//
// Contract:
//  1. NSWorkspace::sharedWorkspace() is the process's one workspace; it and its notification
//     center live for the whole process.
//  2. addObserver(observer, handler, name, object) subscribes `handler` to the notifications
//     of `name` (null: every name) from `object` (null: any sender) posted after the call.
//     `observer` only identifies the subscription for removal.
//  3. postNotification calls the matching handlers synchronously on the posting thread, in the
//     order they were added, without a lock of the center held: a handler may add or remove
//     observers and post again.
//  4. removeObserver(observer) ends every subscription of `observer`, removeObserver(observer,
//     name, object) those of one name (and sender, unless null). When either returns, no removed
//     handler runs on another thread and none will start; a call on the calling thread (a
//     handler that removes itself) is not waited for.
//  5. The workspace's notifications are posted by the control interface (appkit/Control.h),
//     which stands for the window server.
//  6. Any thread.
//
// The shared application (NSApplication::sharedApplication(), one per process, never freed):
//  7. run() runs the application's event loop over the main run loop, on the main thread only
//     (elsewhere it returns at once). The first run of the process finishes launching as soon
//     as the loop runs: the delegate's applicationDidFinishLaunching is called from the main
//     queue, before any event. Main-queue work, timers and run-loop sources are served while
//     it runs; a CFRunLoopStop of the main loop by someone else does not end it.
//  8. stop() asks the running event loop to end; it takes effect only once an event has been
//     handled after it (the one being handled, or the next one), so whoever stops from outside
//     an event also posts one (postEvent). stop() while no loop runs changes nothing.
//  9. postEvent() queues an event (at the front with atStart); the events are handled on the
//     main thread, one per pass of the loop, while run() runs (events posted before that wait
//     for it). An application-defined event (NSEventTypeApplicationDefined) does nothing but
//     wake the loop.
// 10. The delegate is held weakly, as on the platform: whoever sets it keeps it alive.
//     setDelegate, delegate, stop, postEvent and isRunning may be called from any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

typedef CFStringRef NSNotificationName;

extern const NSNotificationName NSWorkspaceDidActivateApplicationNotification;
extern const NSNotificationName NSWorkspaceDidDeactivateApplicationNotification;
extern const NSNotificationName NSWorkspaceWillSleepNotification;
extern const NSNotificationName NSWorkspaceDidWakeNotification;
// The key of the application in the user information of the two application notifications.
extern const CFStringRef NSWorkspaceApplicationKey;

class NSObject {
 public:
  virtual ~NSObject() = default;
};

class NSRunningApplication final : public NSObject {
 public:
  explicit NSRunningApplication(pid_t processIdentifier) : m_pid(processIdentifier) {}
  // The platform's factory: an application for the process, or null when none runs with it.
  static std::shared_ptr<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

  pid_t processIdentifier() const { return m_pid; }

 private:
  pid_t m_pid;
};

// The user information of a notification: objects by key.
class NSDictionary final : public NSObject {
 public:
  NSDictionary() = default;
  // The object under `key`, or null.
  std::shared_ptr<const NSObject> objectForKey(CFStringRef key) const;
  void setObject(std::shared_ptr<const NSObject> object, CFStringRef key);
  size_t count() const { return m_objects.size(); }

 private:
  std::map<std::string, std::shared_ptr<const NSObject>> m_objects;
};

class NSNotification final : public NSObject {
 public:
  NSNotification(NSNotificationName name, const void* object,
                 std::shared_ptr<const NSDictionary> userInfo);
  ~NSNotification() override;
  NSNotification(const NSNotification& other);
  NSNotification& operator=(const NSNotification&) = delete;

  NSNotificationName name() const { return m_name; }
  const void* object() const { return m_object; }
  // Null when the notification carries none.
  const NSDictionary* userInfo() const { return m_userInfo.get(); }

 private:
  NSNotificationName m_name;  // retained
  const void* m_object;
  std::shared_ptr<const NSDictionary> m_userInfo;
};

class NSNotificationCenter final {
 public:
  using Handler = std::function<void(const NSNotification&)>;

  NSNotificationCenter();
  ~NSNotificationCenter();
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

  void addObserver(const void* observer, Handler handler, NSNotificationName name,
                   const void* object);
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, NSNotificationName name, const void* object);
  void postNotification(const NSNotification& notification);
  void postNotificationName(NSNotificationName name, const void* object,
                            std::shared_ptr<const NSDictionary> userInfo = nullptr);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

class NSWorkspace final {
 public:
  static NSWorkspace* sharedWorkspace();
  NSNotificationCenter* notificationCenter() { return &m_center; }

 private:
  NSWorkspace() = default;
  NSNotificationCenter m_center;
};

// The application's notification of a finished launch (given to the delegate).
extern const NSNotificationName NSApplicationDidFinishLaunchingNotification;

class NSThread final {
 public:
  // Whether the calling thread is the process's main thread.
  static bool isMainThread();
};

enum NSEventType : unsigned long {
  NSEventTypeApplicationDefined = 15,
};

class NSEvent final : public NSObject {
 public:
  // The platform's otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:
  // subtype:data1:data2:, for application-defined events.
  static std::shared_ptr<NSEvent> otherEventWithType(NSEventType type, double locationX,
                                                     double locationY, unsigned long modifierFlags,
                                                     double timestamp, long windowNumber,
                                                     const void* context, short subtype, long data1,
                                                     long data2);
  NSEventType type() const { return m_type; }
  short subtype() const { return m_subtype; }
  long data1() const { return m_data1; }
  long data2() const { return m_data2; }

 private:
  NSEvent(NSEventType type, short subtype, long data1, long data2)
      : m_type(type), m_subtype(subtype), m_data1(data1), m_data2(data2) {}
  NSEventType m_type;
  short m_subtype;
  long m_data1;
  long m_data2;
};

class NSApplication;

namespace platform::appkit::control {
void ForgetLaunch();
}  // namespace platform::appkit::control

// The platform's NSApplicationDelegate protocol: every method optional.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching(const NSNotification& notification) {
    (void)notification;
  }
  virtual bool applicationSupportsSecureRestorableState(NSApplication& application) {
    (void)application;
    return false;
  }
};

class NSApplication final {
 public:
  static NSApplication* sharedApplication();

  void setDelegate(std::weak_ptr<NSApplicationDelegate> delegate);
  std::shared_ptr<NSApplicationDelegate> delegate() const;

  void run();
  void stop(const void* sender);
  void postEvent(std::shared_ptr<NSEvent> event, bool atStart);
  bool isRunning() const;

 private:
  NSApplication();
  ~NSApplication();
  struct State;
  void HandleEvent();
  void FinishLaunching();
  // appkit/Control.h
  void ForgetLaunch();
  friend void platform::appkit::control::ForgetLaunch();
  std::unique_ptr<State> m_state;
};
