/*
 * The native module's C interface: what the daemon and outside hosts of libPelmora call. C and
 * C++. The records are in PelmoraRecords.h.
 *
 * Rules:
 *  1. Each event kind has one register and one unregister function and one module-wide slot.
 *     A register call writes its debug line, then does nothing more when the kind's slot is
 *     filled (the first registration stays in force with its callback and arguments); otherwise
 *     it builds the kind's source, keeps it in the slot and starts it with the callback. A
 *     registration that is refused (a null callback where the kind needs one, an interval that
 *     is not positive; logged at error level) leaves the slot empty, so that the next valid
 *     registration takes effect; so does a source that could not start (the process and user
 *     sources without their audit pipe). A register call answers whether the kind's source runs
 *     when it returns: true for one it started or one already registered, false when it
 *     registered nothing. An unregister call writes its debug line and, when the slot is
 *     filled, stops the source and empties the slot. Registering again after unregistering
 *     builds a new source.
 *  2. A cache folder is a NUL-terminated UTF-8 path of the folder in which the source keeps its
 *     cache of items already reported. A register call with a NULL or empty folder, or one that
 *     is not valid UTF-8, logs an error and registers nothing (the slot stays empty).
 *  3. Intervals are seconds, handed to the source unchanged as the period of its timer.
 *  4. Callbacks run on the sources' own queues and threads, for the user and process kinds from
 *     more than one thread at once; a record is valid only during the call (PelmoraRecords.h).
 *     A callback already running when its kind is unregistered may still complete.
 *  5. Register and unregister calls may come from any thread. userSwitched may run at the same
 *     time as any of them; the slots and the console user are kept under one lock, which is
 *     never held while a source is called.
 *  6. The getters write their record only on success and answer false for a NULL pointer.
 *  7. No function throws or stops the process on bad input.
 */
#ifndef PELMORA_H
#define PELMORA_H

#include <stdbool.h>
#include <stdint.h>

#include "PelmoraRecords.h"

#ifdef __cplusplus
#define PELMORA_EXTERN_C extern "C"
#else
#define PELMORA_EXTERN_C
#endif

/* Every entry point is visible outside libPelmora; everything else of the module is hidden. */
#define PELMORA_API PELMORA_EXTERN_C __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A host's receiver of the module's log lines: the level number (0 verbose, 1 debug, 2 info,
 * 3 warning, 4 error, 5 critical), the module's subsystem and the message, both valid only
 * during the call. Called on the thread that logs, possibly from several threads at once. */
typedef void (*logs_collector_t)(uint32_t level, const char* subsystem, const char* message);

typedef void (*process_events_callback_t)(process_event_t* event);
typedef void (*user_events_callback_t)(user_event_t* event);
typedef void (*service_events_callback_t)(service_event_t* event);
typedef void (*system_update_events_callback_t)(system_update_event_t* event);
typedef void (*system_crash_events_callback_t)(system_crash_event_t* event);
typedef void (*asset_events_callback_t)(asset_event_t* event);
typedef void (*app_change_events_callback_t)(app_change_event_t* event);
typedef void (*app_crash_events_callback_t)(app_crash_event_t* event);
typedef void (*app_hang_events_callback_t)(app_hang_event_t* event);
typedef void (*app_unresponsive_events_callback_t)(app_unresponsive_event_t* event);
typedef void (*resource_consumer_events_callback_t)(resource_consumer_event_t* event);
typedef void (*device_perf_events_callback_t)(device_perf_event_t* event);
typedef void (*net_adapter_callback_t)(device_network_adapter_t* adapter);
typedef void (*net_events_callback_t)(net_event_l2_t* event);

#ifdef __cplusplus
}
#endif

/* ---- Run loop for an outside host ---------------------------------------------------------- */

/* Runs the calling thread's run loop in slices of at most 30 seconds until exitMainLoop. One
 * thread at a time: a call while another thread is inside returns at once (logged). */
PELMORA_API void initMainLoop(void);
/* Ends the initMainLoop in progress at once, also one that has not begun its first slice yet.
 * Without one in progress it does nothing. Any thread. */
PELMORA_API void exitMainLoop(void);

/* ---- Console user ------------------------------------------------------------------------- */

/* The console user changed to userName (NULL: nobody is logged in). Passed on to the process and
 * application-unresponsive sources that exist and kept for those registered later. A name that
 * is not valid UTF-8 is logged and ignored. */
PELMORA_API void userSwitched(const char* userName);

/* ---- Log bridge ----------------------------------------------------------------------------- */

/* From now on every log line of the module goes to the collector instead of the unified log; it
 * is called at once with level 1 and "Successfully registered logs collector.". A new collector
 * replaces the old one. NULL is the same as unregistering. */
PELMORA_API void registerLogsCollectorCallback(logs_collector_t collector);
PELMORA_API void unregisterLogsCollectorCallback(void);
/* Writes a host's line to the unified log under the host's subsystem and category, never to the
 * collector. Nothing is written when a text is NULL or not valid UTF-8. Levels above 5 are
 * written with the default type. */
PELMORA_API void nativeLog(uint32_t level, const char* subsystem, const char* category,
                           const char* message);

/* ---- One-shot getters ------------------------------------------------------------------------ */

PELMORA_API bool getOSInfo(os_info_t* info);
PELMORA_API bool getDeviceInfo(device_info_t* info);
/* Milliseconds since 1970 from the login accounting records; false (and 0) when none. */
PELMORA_API bool getBootTime(uint64_t* result);
PELMORA_API bool getShutdownTime(uint64_t* result);

/* ---- Event sources: one pair per kind ----------------------------------------------------------
 * Each source folder defines its pair (see the module's README.md). */

PELMORA_API bool registerUserEventsCallback(user_events_callback_t callback);
PELMORA_API void unregisterUserEventsCallback(void);

PELMORA_API bool registerProcessEventsCallback(process_events_callback_t callback);
PELMORA_API void unregisterProcessEventsCallback(void);

PELMORA_API bool registerAppChangeEventsCallback(app_change_events_callback_t callback,
                                                 const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterAppChangeEventsCallback(void);

PELMORA_API bool registerAppCrashEventsCallback(app_crash_events_callback_t callback,
                                                const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterAppCrashEventsCallback(void);

PELMORA_API bool registerSystemCrashEventsCallback(system_crash_events_callback_t callback,
                                                   const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterSystemCrashEventsCallback(void);

PELMORA_API bool registerAppHangEventsCallback(app_hang_events_callback_t callback,
                                               const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterAppHangEventsCallback(void);

PELMORA_API bool registerSystemUpdateEventsCallback(system_update_events_callback_t callback,
                                                    const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterSystemUpdateEventsCallback(void);

PELMORA_API bool registerResourceConsumerEventsCallback(
    resource_consumer_events_callback_t callback, uint32_t snapshotInterval,
    uint32_t reportInterval);
PELMORA_API void unregisterResourceConsumerEventsCallback(void);

PELMORA_API bool registerServiceEventsCallback(service_events_callback_t callback,
                                               const char* cacheFolder, uint32_t interval);
PELMORA_API void unregisterServiceEventsCallback(void);

/* The callbacks run on the network source's queue and must not call
 * unregisterNetEventsCallback, whose stop waits for that queue. */
PELMORA_API bool registerNetEventsCallback(net_adapter_callback_t adapterCallback,
                                           net_events_callback_t eventCallback,
                                           double refreshPeriod, double statsPeriod,
                                           double connectDelay, double statsDelay);
PELMORA_API void unregisterNetEventsCallback(void);

/* The interval is accepted and not used. */
PELMORA_API bool registerAppUnresponsiveEventsCallback(
    app_unresponsive_events_callback_t callback, uint32_t interval);
PELMORA_API void unregisterAppUnresponsiveEventsCallback(void);

PELMORA_API bool registerAssetEventsCallback(asset_events_callback_t callback,
                                             uint32_t interval);
PELMORA_API void unregisterAssetEventsCallback(void);

PELMORA_API bool registerDevicePerfEventsCallback(device_perf_events_callback_t callback,
                                                  uint32_t interval);
PELMORA_API void unregisterDevicePerfEventsCallback(void);

#endif /* PELMORA_H */
