// The AppKit stand-in: the shared workspace, its notification center and the running
// applications that its notifications name.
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
