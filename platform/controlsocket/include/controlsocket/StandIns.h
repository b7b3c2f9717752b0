// The control of every simulated stand-in of a program, for whole-program runs.
//
// A program that wants its stand-ins driven from outside calls StartStandInControl once, early
// in main (after its signal mask is set, before it creates its application object), and keeps
// the result for as long as it runs. The daemon does so through
// src/lib/standInControl/standInControl.h; the agents (kv7orsku, Skimbel) call the same with
// their own program name. Nothing happens unless TLM_ROOT is set.
//
// With TLM_ROOT set, for program name P:
//  1. The start lines "$TLM_ROOT/control/P.init" (if that file exists) are applied first, in
//     order, before the program goes on (the line format of controlsocket/ControlSocket.h).
//     They give a stand-in its state before anything asks it: "not yet permitted" for
//     Endpoint Security clients, say.
//  2. Then the program listens at "$TLM_ROOT/control/P.sock" until the result is destroyed.
//
// Adding a stand-in: write its kinds in a file of this folder (src/<standIn>Kinds.cpp) with
// one function Register<StandIn>Kinds(Registry&) that calls Registry::Register for each kind,
// using only the stand-in's Control.h; declare that function below, call it from
// RegisterStandInKinds (src/standIns.cpp), and add the stand-in's library to this folder's
// CMakeLists.txt. Document each kind's members beside its registration.
//
// Kinds registered now:
//   es.client, es.state, es.exec, es.exit, es.lock, es.unlock, es.auth
//                                     (src/endpointSecurityKinds.cpp)
//   iokit.sysRoot, iokit.pciIds, iokit.matchingFails, iokit.entry, iokit.remove,
//   iokit.interfaceParent, iokit.uevent, iokit.smc, iokit.hid, iokit.power, iokit.powerFails
//                                     (src/iokitKinds.cpp)
//   wlan.interface, wlan.remove       (src/corewlanKinds.cpp)
//   sc.consoleUser, sc.interface, sc.service
//                                     (src/systemConfigurationKinds.cpp)
//   ws.application, ws.remove, ws.privateCalls
//                                     (src/windowServerKinds.cpp)
//   appkit.activate, appkit.deactivate
//                                     (src/appKitKinds.cpp)
//   location.services, location.status
//                                     (src/coreLocationKinds.cpp)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controlsocket/ControlSocket.h"

namespace platform::controlsocket {

// The stand-ins, one registration function each.
void RegisterEndpointSecurityKinds(Registry& registry);
void RegisterIOKitKinds(Registry& registry);
void RegisterCoreWLANKinds(Registry& registry);
void RegisterSystemConfigurationKinds(Registry& registry);
void RegisterWindowServerKinds(Registry& registry);
void RegisterAppKitKinds(Registry& registry);
void RegisterCoreLocationKinds(Registry& registry);

// Calls every function above: the one place where the stand-ins' kinds are gathered.
void RegisterStandInKinds(Registry& registry);

// "$TLM_ROOT/control/<program>.sock" and ".init"; empty texts when TLM_ROOT is unset.
std::string SocketPathFor(std::string_view program);
std::string StartLinesPathFor(std::string_view program);

struct StandInControl {
  std::unique_ptr<ControlSocket> socket;  // null when TLM_ROOT is unset or listening failed
  std::vector<std::string> problems;      // start lines that failed, a socket that did not start
};

// Steps 1 and 2 above. With TLM_ROOT unset it does nothing and returns an empty result.
StandInControl StartStandInControl(std::string_view program);

}  // namespace platform::controlsocket
