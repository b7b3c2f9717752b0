// The system power notifications of the IOKit stand-in: the root power domain's sleep and wake
// messages, which Linux does not give a process; the control interface (iokit/Control.h) sends
// them, standing for the power manager.
//
// Contract:
//  1. IORegisterForSystemPower makes a registration with a notification port of its own
//     (*thePortRef, destroyed by the caller with IONotificationPortDestroy) and returns the
//     connection to the root power domain (closed with IOServiceClose); *notifier names the
//     registration (ended with IODeregisterForSystemPower). It returns MACH_PORT_NULL, and sets
//     nothing, for a missing argument or while the control interface makes registration fail.
//  2. Each message sent reaches every registration there is at that moment: it is queued on the
//     registration and delivered through its port's run-loop source, on the thread of the loop
//     that runs it, as callback(refcon, IO_OBJECT_NULL, messageType, messageArgument). The
//     argument is a notification id of its own, the same for every registration.
//  3. IOAllowPowerChange(kernelPort, id) acknowledges the message `id` for the registration of
//     that connection: kIOReturnSuccess, or kIOReturnBadArgument for an unknown connection (one
//     closed already) or a message the registration was not sent. A second acknowledgement of
//     the same message is accepted and counts once.
//  4. IODeregisterForSystemPower ends the registration: its queued messages are dropped and no
//     delivery starts for it afterwards (one running on the loop's thread finishes); *notifier
//     becomes IO_OBJECT_NULL. The connection stays valid until it is closed.
//  5. Every function may be called from any thread.
#pragma once

#include <IOKit/IOKitLib.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef kern_return_t IOReturn;

typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service,
                                          uint32_t messageType, void* messageArgument);

CF_EXPORT io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                                IOServiceInterestCallback callback,
                                                io_object_t* notifier);
CF_EXPORT IOReturn IODeregisterForSystemPower(io_object_t* notifier);
CF_EXPORT IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);

CF_EXTERN_C_END
