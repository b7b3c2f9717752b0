// The AppKit stand-in's kinds (appkit/Control.h).
//
//   {"kind":"appkit.activate","pid":4242}
//       The application of the process becomes the active one: the one active before (if
//       another) is posted as deactivated, then this one as activated.
//   {"kind":"appkit.deactivate"}
//       The active application, if any, stops being active (posted as deactivated).
//
// Both reply {"ok":true} once the notifications have been posted and handled.
#include "appkit/Control.h"
#include "controlsocket/StandIns.h"

namespace platform::controlsocket {

namespace {

namespace appkit = platform::appkit::control;

Reply Activate(const Json& request) {
  Fields fields(request);
  int32_t pid = 0;
  fields.Require("pid").Get("pid", pid);
  if (fields.Ok() && pid <= 0) {
    fields.Fail("\"pid\" must be above 0");
  }
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  appkit::ActivateApplication(pid);
  return Reply::Ok();
}

Reply Deactivate(const Json&) {
  appkit::DeactivateApplication();
  return Reply::Ok();
}

}  // namespace

void RegisterAppKitKinds(Registry& registry) {
  registry.Register("appkit.activate", Activate);
  registry.Register("appkit.deactivate", Deactivate);
}

}  // namespace platform::controlsocket
