// Immutable text objects, held as UTF-8.
//
// Contract:
//  1. A string is made from valid UTF-8 (or ASCII) bytes; invalid bytes make the create function
//     return NULL. Other encodings are not supported and also give NULL.
//  2. CFStringGetLength counts UTF-16 code units, as on the platform (a character outside the
//     basic plane counts 2); CFStringGetMaximumSizeForEncoding gives a size that always holds the
//     UTF-8 form of that many units.
//  3. CFSTR("...") gives a constant string: the same object for the same text, never freed.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};

CF_EXPORT CFTypeID CFStringGetTypeID(void);

CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                                CFStringEncoding encoding);
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes,
                                              CFIndex numBytes, CFStringEncoding encoding,
                                              Boolean isExternalRepresentation);

CF_EXPORT CFIndex CFStringGetLength(CFStringRef string);
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Copies the text with a terminating zero; false when it does not fit or cannot be encoded.
CF_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding);
// The string's own zero-terminated bytes in that encoding, or NULL when it has no such form.
CF_EXPORT const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

// The constant string behind CFSTR; aborts when the text is not valid UTF-8.
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char* cString);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

CF_EXTERN_C_END
