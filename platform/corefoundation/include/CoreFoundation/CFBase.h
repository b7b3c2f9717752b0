// Base types and the reference-counted object model of the CoreFoundation stand-in.
//
// Contract:
//  1. Every object is reference counted. A function whose name holds "Create" or "Copy" returns
//     an object the caller owns (count +1) and must release once with CFRelease; a "Get"
//     function returns an object it does not own and that lives as long as its container.
//  2. CFRetain and CFRelease may be called from any thread. The object is freed by the CFRelease
//     that drops the count to zero. Constants (CFSTR strings, kCFBooleanTrue/False, the main run
//     loop) are never freed; retaining or releasing them has no effect.
//  3. Immutable objects may be read from several threads at once. A mutable container must not
//     be changed while another thread uses it.
//  4. Misuse is a programming error and aborts with a message, as it crashes on the platform:
//     a null object, an object of another type than the function takes, over-releasing, changing
//     an immutable container, an index out of range.
//  5. Allocator arguments are accepted and ignored: every object lives on the process heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

#define CF_EXPORT extern

CF_EXTERN_C_BEGIN

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;

typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef signed long CFIndex;

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef CFTypeRef CFPropertyListRef;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range;
  range.location = location;
  range.length = length;
  return range;
}

enum { kCFNotFound = -1 };

// The default allocator: the process heap.
CF_EXPORT const CFAllocatorRef kCFAllocatorDefault;

CF_EXPORT CFTypeRef CFRetain(CFTypeRef object);
CF_EXPORT void CFRelease(CFTypeRef object);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef object);

// Equality and hashing by value for strings, numbers, data, dates, arrays and dictionaries
// (two numbers are equal when their values are, whatever their types); by identity otherwise.
// Equal objects have equal hashes.
CF_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CF_EXPORT CFHashCode CFHash(CFTypeRef object);

// A text form of the object for people (logs, diagnostics), never for parsing: a string's own
// text; numbers in decimal; booleans "true" or "false"; dates "YYYY-MM-DD hh:mm:ss +0000"
// (UTC); data "{length = N, bytes = 0x...}" (at most the first 24 bytes shown); arrays
// "(\n    item,\n    item\n)" and dictionaries "{\n    key = value;\n}" with their keys in
// sorted order, nested levels indented by four more spaces and strings quoted inside them
// when they hold anything but letters, digits and "._-/:"; other objects "<type N>".
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef object);

CF_EXTERN_C_END
