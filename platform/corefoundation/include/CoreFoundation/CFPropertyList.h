// Property lists: trees of dictionaries, arrays, strings, numbers, booleans, dates and data,
// read from and written to the XML and binary formats.
//
// Contract:
//  1. Reading accepts both formats and reports which one it found. Dictionary keys must be
//     strings, and text must be valid UTF-8. Input nested more than 256 levels deep, or a binary
//     list that expands to more than a million objects, is refused like a corrupt list.
//  2. On failure the create functions return NULL and, when error is not NULL, store in it an
//     error that the caller releases (domain kCFErrorDomainCocoa).
//  3. With kCFPropertyListImmutable the containers read are immutable; with the mutable options
//     they are mutable (strings and data are always immutable here).
//  4. The XML format keeps dates to the second; the binary format to the microsecond. Integers are
//     signed 64-bit values.
//  5. Pure functions of their input: they may run on any thread at once.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFStream.h>

CF_EXTERN_C_BEGIN

typedef CFIndex CFPropertyListFormat;
enum {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200,
};

typedef CFOptionFlags CFPropertyListMutabilityOptions;
enum {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};

CF_EXPORT CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                                         CFOptionFlags options,
                                                         CFPropertyListFormat* format,
                                                         CFErrorRef* error);
// Reads streamLength bytes, or up to the end of the stream when it is 0; the stream must be open.
CF_EXPORT CFPropertyListRef CFPropertyListCreateWithStream(
    CFAllocatorRef allocator, CFReadStreamRef stream, CFIndex streamLength, CFOptionFlags options,
    CFPropertyListFormat* format, CFErrorRef* error);
// Writes the XML or the binary format (not the OpenStep one). options must be 0.
CF_EXPORT CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator,
                                             CFPropertyListRef propertyList,
                                             CFPropertyListFormat format, CFOptionFlags options,
                                             CFErrorRef* error);

CF_EXTERN_C_END
