// The SystemConfiguration stand-in: the dynamic store's console user and computer name.
//
// Contract:
//  1. A store is a CoreFoundation object (CFRelease it). Stores made here never call their
//     callback: nothing is watched yet.
//  2. The console user is the user of the active session on seat0 as the Linux login manager
//     records it ("ACTIVE_UID=" in /run/systemd/seats/seat0), by its account name, unless the
//     control interface (systemconfiguration/Control.h) gives another. NULL when nobody is
//     at the console. `uid` and `gid` (may be NULL) receive the user's ids, or are left alone.
//  3. The computer name is the control interface's name, else the kernel's host name; NULL
//     when neither exists. `nameEncoding` (may be NULL) receives kCFStringEncodingUTF8.
//  4. A NULL store is accepted by both copy functions, as on the platform.
//  5. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

CF_EXTERN_C_BEGIN

typedef const struct __SCDynamicStore* SCDynamicStoreRef;

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} SCDynamicStoreContext;

typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                       void* info);

CF_EXPORT CFTypeID SCDynamicStoreGetTypeID(void);
// NULL for a NULL name.
CF_EXPORT SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name,
                                                 SCDynamicStoreCallBack callout,
                                                 SCDynamicStoreContext* context);
CF_EXPORT CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid,
                                                    gid_t* gid);
CF_EXPORT CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef store,
                                                     CFStringEncoding* nameEncoding);

CF_EXTERN_C_END
