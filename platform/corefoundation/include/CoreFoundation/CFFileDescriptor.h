// Run-loop sources over file descriptors.
//
// Contract:
//  1. A descriptor object watches one open descriptor for reading and/or writing. Callbacks are
//     one-shot, as on the platform: when the descriptor becomes ready for an enabled kind, that
//     kind is disabled and the callout is called (on the thread of the run loop that saw it) with
//     the kinds that fired; re-enable them, typically from the callout, to hear of the next event.
//     Hang-up and error count as ready for reading (and for writing, when enabled).
//  2. CFFileDescriptorCreateRunLoopSource gives the descriptor's one run-loop source (the same
//     object while it lives); the source keeps the descriptor object alive.
//  3. CFFileDescriptorInvalidate stops all callouts, invalidates the source and, when the object
//     was made with closeOnInvalidate, closes the descriptor; freeing a valid object invalidates
//     it. The owner must not close the descriptor while the object is valid and does not own it.
//  4. Enabling and disabling may be called from any thread.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFRunLoop.h>

CF_EXTERN_C_BEGIN

typedef int CFFileDescriptorNativeDescriptor;
typedef struct __CFFileDescriptor* CFFileDescriptorRef;

enum {
  kCFFileDescriptorReadCallBack = 1UL << 0,
  kCFFileDescriptorWriteCallBack = 1UL << 1,
};

typedef void (*CFFileDescriptorCallBack)(CFFileDescriptorRef descriptor,
                                         CFOptionFlags callBackTypes, void* info);

typedef struct {
  CFIndex version;
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
} CFFileDescriptorContext;

CF_EXPORT CFTypeID CFFileDescriptorGetTypeID(void);
// NULL for a negative descriptor. context may be NULL.
CF_EXPORT CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                                     CFFileDescriptorNativeDescriptor fd,
                                                     Boolean closeOnInvalidate,
                                                     CFFileDescriptorCallBack callout,
                                                     const CFFileDescriptorContext* context);
CF_EXPORT CFFileDescriptorNativeDescriptor
CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef descriptor);
CF_EXPORT void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef descriptor,
                                               CFOptionFlags callBackTypes);
CF_EXPORT void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef descriptor,
                                                CFOptionFlags callBackTypes);
CF_EXPORT void CFFileDescriptorInvalidate(CFFileDescriptorRef descriptor);
CF_EXPORT Boolean CFFileDescriptorIsValid(CFFileDescriptorRef descriptor);
// NULL when the descriptor object is no longer valid.
CF_EXPORT CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                                 CFFileDescriptorRef descriptor,
                                                                 CFIndex order);

CF_EXTERN_C_END
