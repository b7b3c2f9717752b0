// The Process Manager's part of ApplicationServices that the tree uses: the serial number the
// window server gives each application process.
//
// Contract:
//  1. GetProcessForPID fills *psn and returns noErr only for a process that the window server
//     knows as an application; any other process id (a daemon, a tool, an id without a process)
//     gives procNotFound and leaves *psn untouched. A null psn gives paramErr.
//  2. A serial number names one application for as long as it is one: an application that
//     stops being one and becomes one again gets a new number. Serial numbers are never
//     {0, 0}.
//  3. Any thread; the answer is the window server's state at the moment of the call.
//
// The window server's private calls, which the platform declares in no header, are bound
// weakly by their callers; windowserver/PrivateCalls.h is how they are reached here.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <sys/types.h>

CF_EXTERN_C_BEGIN

typedef int32_t OSStatus;
typedef int32_t OSErr;

enum {
  noErr = 0,
  paramErr = -50,
  procNotFound = -600,
};

typedef struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
} ProcessSerialNumber;

OSStatus GetProcessForPID(pid_t pid, ProcessSerialNumber* psn);

CF_EXTERN_C_END
