// The distributed notification center: notifications that one process posts and that every
// process of the machine observing the center receives, with the poster's credentials.
//
// Contract:
//  1. CFNotificationCenterGetDistributedCenter gives the process's one center, from any thread;
//     it is never freed. It is the only center here (no local or Darwin center).
//  2. A post reaches every matching registration of every observing process of the machine, the
//     posting process included. A registration matches when its name is NULL or equal to the
//     notification's name, and its object is NULL or a string equal to the notification's
//     object (a notification posted without an object matches only registrations without one).
//     A process observes from its first registration to the removal of its last.
//  3. Callbacks run on the main thread, as main-queue blocks (the main run loop, run in a common
//     mode, or dispatch_main serve them), one at a time. A process whose main thread does not
//     serve its main queue receives nothing until it does; up to kCFNotificationMaxPending
//     received notifications wait for it, later ones are dropped (one line on stderr).
//  4. Order: the notifications that one thread posts reach each observing process in the order
//     posted, and its registrations in the order they were added. Nothing is ordered across
//     posting threads or processes.
//  5. Credentials: inside a callback, CFNotificationCenterGetPosterCredentials gives the user
//     id, group id and process id of the process that posted the notification, as the kernel
//     attached them to its message; nothing in the message's content can change them. A process
//     can claim only its own real, effective or saved ids; only root can claim others. This
//     function is an addition of this stand-in: the platform gives an observer no credentials,
//     so code that relies on them keeps that use in a Linux twin of its own.
//  6. Bounds, checked when posting and again when receiving: the name is a string of 1 to
//     kCFNotificationMaxNameLength bytes of UTF-8; the object is NULL or a string of at most
//     kCFNotificationMaxNameLength bytes (any other object is refused); userInfo is NULL or a
//     dictionary that is a property list of at most kCFNotificationMaxUserInfoLength bytes in
//     the binary format. A post that breaks a bound is dropped whole, with one line on stderr;
//     received messages that break one are dropped (rate-limited lines on stderr).
//  7. The callback receives the name, the object (a string or NULL) and the userInfo
//     (an immutable dictionary or NULL) as objects that live only for the call: retain what you
//     keep. The observer pointer is handed back as given.
//  8. Posting never waits for observers to handle anything; it waits at most 100 ms for an
//     observing process whose receive queue is full, and that process misses the notification
//     when the queue stays full. Delivery is thus best effort, as on the platform.
//  9. Adding a registration that exists already (same observer, name and object) replaces its
//     callback. Suspension behaviours and the deliver-immediately flag are accepted and ignored:
//     every notification is delivered as soon as the main queue runs it.
// 10. After CFNotificationCenterRemoveObserver or ...RemoveEveryObserver returns, the removed
//     registrations' callbacks are not called again. Called from another thread while the main
//     thread runs a callback for that observer, it waits until that callback has returned, so
//     the observer may be freed right after; do not call it holding a lock that the callback
//     takes. Called from inside a callback it returns at once. A NULL name or object in a
//     removal stands for every name or object.
// 11. The transport: each observing process binds one datagram socket in the folder
//     "/var/run/distributed-notifications" (relocated by TLM_ROOT), which root makes with the
//     sticky bit so that anyone may add a socket but only its owner may remove it; a post
//     sends one datagram to each socket there, never following a symbolic link.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

CF_EXTERN_C_BEGIN

typedef struct __CFNotificationCenter* CFNotificationCenterRef;
typedef CFStringRef CFNotificationName;

typedef void (*CFNotificationCallback)(CFNotificationCenterRef center, void* observer,
                                       CFNotificationName name, const void* object,
                                       CFDictionaryRef userInfo);

typedef CFIndex CFNotificationSuspensionBehavior;
enum {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

enum {
  kCFNotificationDeliverImmediately = (1UL << 0),
  kCFNotificationPostToAllSessions = (1UL << 1),
};

// Bounds of rule 6, in bytes.
enum {
  kCFNotificationMaxNameLength = 1024,
  kCFNotificationMaxUserInfoLength = 128 * 1024,
  kCFNotificationMaxPending = 4096,
};

CF_EXPORT CFTypeID CFNotificationCenterGetTypeID(void);
CF_EXPORT CFNotificationCenterRef CFNotificationCenterGetDistributedCenter(void);

CF_EXPORT void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                               CFNotificationCallback callBack, CFStringRef name,
                                               const void* object,
                                               CFNotificationSuspensionBehavior suspensionBehavior);
CF_EXPORT void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center,
                                                  const void* observer, CFStringRef name,
                                                  const void* object);
CF_EXPORT void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                                       const void* observer);

CF_EXPORT void CFNotificationCenterPostNotification(CFNotificationCenterRef center,
                                                    CFNotificationName name, const void* object,
                                                    CFDictionaryRef userInfo,
                                                    Boolean deliverImmediately);
CF_EXPORT void CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterRef center,
                                                               CFNotificationName name,
                                                               const void* object,
                                                               CFDictionaryRef userInfo,
                                                               CFOptionFlags options);

// Rule 5. The ids of the process that posted the notification being delivered.
typedef struct {
  UInt32 uid;
  UInt32 gid;
  SInt32 pid;  // 0 when the poster lives in a process-id namespace that the observer cannot see
} CFNotificationPosterCredentials;

// True, with *credentials filled, only inside a callback of `center` on the thread running it;
// false (and *credentials untouched) anywhere else.
CF_EXPORT Boolean CFNotificationCenterGetPosterCredentials(
    CFNotificationCenterRef center, CFNotificationPosterCredentials* credentials);

CF_EXTERN_C_END
