// Read streams on files.
//
// Contract: a stream is used by one thread at a time. It opens its file on CFReadStreamOpen
// (read only, close-on-exec) and closes it on CFReadStreamClose or when it is freed.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

typedef struct __CFReadStream* CFReadStreamRef;

typedef CFIndex CFStreamStatus;
enum {
  kCFStreamStatusNotOpen = 0,
  kCFStreamStatusOpen = 2,
  kCFStreamStatusAtEnd = 5,
  kCFStreamStatusClosed = 6,
  kCFStreamStatusError = 7,
};

CF_EXPORT CFTypeID CFReadStreamGetTypeID(void);
CF_EXPORT CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef allocator, CFURLRef fileURL);
// False when the file cannot be opened (the status is then kCFStreamStatusError).
CF_EXPORT Boolean CFReadStreamOpen(CFReadStreamRef stream);
// Bytes read, 0 at the end, -1 on an error or when the stream is not open.
CF_EXPORT CFIndex CFReadStreamRead(CFReadStreamRef stream, UInt8* buffer, CFIndex bufferLength);
CF_EXPORT CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef stream);
CF_EXPORT void CFReadStreamClose(CFReadStreamRef stream);

CF_EXTERN_C_END
