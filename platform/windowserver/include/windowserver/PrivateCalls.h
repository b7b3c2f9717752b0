// The window server's private calls, as a caller that binds them weakly reaches them.
//
// On the platform these two functions live in CoreGraphics without a public declaration: a
// caller declares them itself, weakly imported, and finds a null address where the running
// system lacks them. A weak symbol of this platform is bound once, when the program loads, so
// the stand-in answers that question at each use instead: the lookups below give each call's
// address, or null while the window server lacks it (windowserver/Control.h takes the calls
// away and gives them back while a program runs).
//
// Contract:
//  1. CGSMainConnectionID gives the process's connection to the window server: the same
//     non-zero id on every call.
//  2. CGSEventIsAppUnresponsive is true only for the main connection's id and the serial number
//     of an application (ApplicationServices.h) that the window server sees as not answering
//     its events; false for any other connection, a serial number that names no application
//     now, or a null pointer.
//  3. The lookups and the calls: any thread.
#pragma once

#include <ApplicationServices/ApplicationServices.h>
#include <stdbool.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef int32_t CGSConnectionID;

CGSConnectionID CGSMainConnectionID(void);
bool CGSEventIsAppUnresponsive(CGSConnectionID connection, const ProcessSerialNumber* psn);

typedef CGSConnectionID (*CGSMainConnectionIDFunction)(void);
typedef bool (*CGSEventIsAppUnresponsiveFunction)(CGSConnectionID, const ProcessSerialNumber*);

// The address of each call as a weak import would give it: null while the calls are absent.
CGSMainConnectionIDFunction CGSWeakMainConnectionID(void);
CGSEventIsAppUnresponsiveFunction CGSWeakEventIsAppUnresponsive(void);

CF_EXTERN_C_END
