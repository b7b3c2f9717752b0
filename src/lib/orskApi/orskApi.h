/* The client library orskapi: receiving the daemon's events in a host process.
 *
 * A host opens a connection to the daemon (TlmOpen), creates forwarders on it
 * (TlmCreateForwarder), subscribes each forwarder to events of named trackers
 * (TlmSubscribe, TlmSubscribeSpec) and then receives every delivered event as
 * an event handle in its event callback, reads it with the four getters and
 * gives it back with TlmCloseHandle. It closes the forwarders, the connection,
 * and calls TlmUninit before it unloads the library. The library may be loaded
 * at any time with dlopen; dlclose leaves it mapped (its idle worker threads
 * may still wait inside it).
 *
 * Contract:
 *  1. Every function may be called from any thread and never throws; a
 *     failure is a TlmStatus ("tlmStatus/tlmStatus.h"): 16 InvalidParam for a
 *     null or non-ASCII argument, 11 InvalidHandle for a handle that is not
 *     open or of another kind, 1 Unexpected for an internal failure.
 *  2. Handles are opaque numbers issued by the library, never pointers; the
 *     first is 0xC0000000. Connection, forwarder and event handles share one
 *     number space.
 *  3. Callbacks run on worker threads of the library, never inside the call
 *     that caused them. The callbacks of one forwarder (event, token request,
 *     status, capabilities) come one at a time and in the order in which the
 *     daemon sent them; different forwarders may call back at the same time.
 *  4. A close callback reports, once and with 4 Disconnected, a connection or
 *     forwarder that closed on its own (the daemon went away, its connection
 *     was closed, TlmUninit); a close the host asked for is never reported.
 *     After TlmCloseForwarder returns, that forwarder calls back no more.
 *  5. A forwarder may be closed from inside one of its own callbacks: the
 *     call returns at once, later messages are dropped, and the rest of the
 *     close completes after the callback has returned.
 *  6. Bounded waits: TlmOpen waits up to 10 seconds for the daemon's
 *     handshake; requests up to 10 seconds for the daemon's reply (13 Timeout
 *     after that); closing a connection or forwarder waits up to 11 seconds
 *     for its streams to close; TlmUninit up to 30 seconds for all
 *     connections, and it returns only when no callback is running or due
 *     (but the one it was called from, if any): after it the library calls
 *     the host no more.
 *  7. The daemon is trusted only when its socket's folder belongs to root and
 *     the process at the other end of the socket runs as root from the
 *     daemon's signed executable; otherwise TlmOpen fails with 1.
 *  8. Texts handed to the host (log lines, event texts) stay valid during the
 *     callback (log lines) or until the event handle is closed (event texts).
 */
#ifndef ORSKAPI_ORSKAPI_H_
#define ORSKAPI_ORSKAPI_H_

#include <stdint.h>

#include "tlmStatus/tlmStatus.h"

#if defined(TLM_BUILDING_ORSKAPI)
#define TLM_API __attribute__((visibility("default")))
#else
#define TLM_API
#endif

#ifdef __cplusplus
extern "C" {
typedef char8_t TlmChar8;
#else
typedef unsigned char TlmChar8;
#endif

/* A connection, forwarder or event handle. */
typedef void* TlmHandle;

/* 0 error (also every value outside 1..4), 1 warn, 2 info, 3 debug, 4 trace. */
typedef int32_t TlmLogLevel;

/* The daemon's status of a forwarder, as its status message gives it. */
typedef int32_t ForwarderStatus;

/* One NUL-terminated log line, valid during the call. */
typedef void (*TlmLogFunction)(void* userData, const char* line);
/* A connection or forwarder that closed on its own; status is 4 Disconnected. */
typedef void (*TlmCloseCallback)(void* userData, TlmHandle handle, TlmStatus status);
/* A delivered event; the host closes eventHandle with TlmCloseHandle. */
typedef void (*TlmEventCallback)(void* userData, TlmHandle eventHandle);
/* The daemon asks a static forwarder for a refresh token. */
typedef void (*TlmTokenRequestCallback)(void* userData, TlmHandle forwarderHandle);
/* The daemon reports a static forwarder's status. */
typedef void (*TlmStatusCallback)(void* userData, TlmHandle forwarderHandle,
                                  ForwarderStatus status);
/* Capabilities JSON (UTF-8, not NUL-terminated) of length bytes, valid during the call. */
typedef void (*TlmCapabilitiesCallback)(void* userData, const char* json, uint32_t length);

/* Given to TlmConnectQuorvTvForwarder; copied by the call. */
typedef struct _TLM_CAPABILITIES {
  const char* capabilities; /* JSON text, UTF-8, not NUL-terminated */
  uint32_t length;          /* its length in bytes */
  TlmCapabilitiesCallback callback;
} TLM_CAPABILITIES;

/* Log settings; set them before the first TlmOpen. TlmSetLogLevel always
 * returns 0. TlmSetLogFunction returns the function set before (none at
 * first); a null function stops the library's log lines. */
TLM_API TlmStatus TlmSetLogLevel(TlmLogLevel level);
TLM_API TlmLogFunction TlmSetLogFunction(TlmLogFunction function, void* userData);
/* Always 0. */
TLM_API uint32_t TlmGetVersion(void);

/* Opens a connection to the daemon. `reserved` is not read. */
TLM_API TlmStatus TlmOpen(uint32_t reserved, const char* connectionName, void* userData,
                          TlmCloseCallback closeCallback, TlmHandle* connectionHandle);
/* Closes the connection (and the streams of its forwarders) and drops the handle. */
TLM_API TlmStatus TlmClose(TlmHandle connectionHandle);

/* Opens a forwarder on the connection. */
TLM_API TlmStatus TlmCreateForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                     void* userData, TlmCloseCallback closeCallback,
                                     TlmEventCallback eventCallback,
                                     TlmHandle* forwarderHandle);
/* Closes the forwarder and drops the handle; events queued before the call
 * are delivered before it returns. */
TLM_API TlmStatus TlmCloseForwarder(TlmHandle forwarderHandle);

/* Subscribes the forwarder to one event of one tracker; eventFlags and
 * eventVersion must not be 0. */
TLM_API TlmStatus TlmSubscribe(uint32_t apiFlags, TlmHandle forwarderHandle,
                               const char* trackerName, const char* eventName,
                               uint32_t eventFlags, uint32_t eventVersion,
                               const TlmChar8* configuration);
/* Subscribes the forwarder to the events that a JSON document names. */
TLM_API TlmStatus TlmSubscribeSpec(uint32_t apiFlags, TlmHandle forwarderHandle,
                                   const char* trackerName, const TlmChar8* eventsJson);

/* Event getters. Event name and properties exist for data events (types 1
 * and 2) only: 5 NotSupported otherwise, the result pointers left as they
 * were. */
TLM_API TlmStatus TlmGetEventTrackerName(TlmHandle eventHandle, const char** trackerName);
TLM_API TlmStatus TlmGetEventName(TlmHandle eventHandle, const char** eventName);
TLM_API TlmStatus TlmGetEventType(TlmHandle eventHandle, TlmEventType* eventType);
TLM_API TlmStatus TlmGetEventPropertiesAsJson(TlmHandle eventHandle, const TlmChar8** json,
                                              uint32_t* length);

/* Closes and drops a connection, forwarder or event handle. */
TLM_API TlmStatus TlmCloseHandle(TlmHandle handle);

/* Closes every connection and stops the library's IPC; handles stay until
 * the host closes them. */
TLM_API void TlmUninit(void);

/* A static forwarder with capabilities (which may be null). */
TLM_API TlmStatus TlmConnectQuorvTvForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                             void* userData, const TLM_CAPABILITIES* capabilities,
                                             TlmCloseCallback closeCallback,
                                             TlmTokenRequestCallback tokenRequestCallback,
                                             TlmStatusCallback statusCallback,
                                             TlmHandle* forwarderHandle);
TLM_API TlmStatus TlmQuorvTvSetRefreshToken(TlmHandle forwarderHandle, const TlmChar8* token,
                                            uint32_t tokenLength, const TlmChar8* region,
                                            uint32_t regionLength);
/* Sends the query without waiting; an answer comes to the status callback. */
TLM_API TlmStatus TlmQueryQuorvTvForwarderStatus(TlmHandle forwarderHandle);
TLM_API TlmStatus TlmSetEventAttribute(TlmHandle forwarderHandle, const TlmChar8* json,
                                       uint32_t length);
TLM_API TlmStatus TlmQuorvTvSetConfig(TlmHandle forwarderHandle, const TlmChar8* json,
                                      uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* ORSKAPI_ORSKAPI_H_ */
