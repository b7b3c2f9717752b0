// The CoreLocation stand-in's kinds (corelocation/Control.h).
//
//   {"kind":"location.services","enabled":false}
//       Turns the computer's location services on or off.
//   {"kind":"location.status","status":2}
//       Sets this process's authorisation status (a CLAuthorizationStatus number, passed
//       through).
//
// Both reply {"ok":true}; a change is reported to the location managers' delegates on the main
// queue, after the reply may already have gone.
#include "controlsocket/StandIns.h"
#include "corelocation/Control.h"

namespace platform::controlsocket {

namespace {

namespace location = platform::corelocation::control;

Reply SetServices(const Json& request) {
  Fields fields(request);
  bool enabled = true;
  fields.Require("enabled").Get("enabled", enabled);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  location::SetLocationServicesEnabled(enabled);
  return Reply::Ok();
}

Reply SetStatus(const Json& request) {
  Fields fields(request);
  int32_t status = 0;
  fields.Require("status").Get("status", status);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  location::SetAuthorizationStatus(status);
  return Reply::Ok();
}

}  // namespace

void RegisterCoreLocationKinds(Registry& registry) {
  registry.Register("location.services", SetServices);
  registry.Register("location.status", SetStatus);
}

}  // namespace platform::controlsocket
