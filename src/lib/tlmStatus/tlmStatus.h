// Status codes and event types shared by the daemon and the client library.
//
// Contract:
//  - `TlmStatus` is the 32-bit signed result of every fallible telemetry operation and of the
//    exported C functions; 0 is success. The values are part of the client interface and never
//    change; 18 is reserved and has no name.
//  - `TlmEventType` is the 32-bit type of a delivered event: 1 and 2 are data events, 101 to 104
//    the control events that frame a subscription's answer.
//  - This header has no dependencies, so that the public C header of the client library can
//    include it. The text names and the {fmt} formatters are in "tlmStatus/tlmStatusFormat.h".
#pragma once

#include <stdint.h>

#ifdef __cplusplus

enum class TlmStatus : int32_t {
  Success = 0,
  Unexpected = 1,
  InvalidState = 2,
  Complete = 3,
  Disconnected = 4,
  NotSupported = 5,
  OutOfMemory = 6,
  AlreadyExists = 7,
  NotFound = 8,
  TypeMismatch = 9,
  InvalidLength = 10,
  InvalidHandle = 11,
  InvalidVersion = 12,
  Timeout = 13,
  AuthenticateFail = 14,
  InvalidFormat = 15,
  InvalidParam = 16,
  InvalidEvent = 17,
  NoValue = 19,
  InvalidPath = 20,
  InvalidFile = 21,
  Empty = 22,
  InvalidConn = 23,
  VersionMismatch = 24,
  FileSystemError = 25,
  IOStreamError = 26,
  OutOfRange = 27,
  InvalidValueConversion = 28,
  BrokenKey = 29,
};

enum class TlmEventType : int32_t {
  Delta = 1,
  StateSync = 2,
  SubscribeStart = 101,
  SubscribeComplete = 102,
  UnsubscribeStart = 103,
  UnsubscribeComplete = 104,
};

#else

typedef int32_t TlmStatus;
typedef int32_t TlmEventType;

#endif
