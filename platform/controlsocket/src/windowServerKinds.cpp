// The window-server stand-in's kinds (windowserver/Control.h).
//
//   {"kind":"ws.application","pid":4242,"unresponsive":true}
//       The process is an application from now on, not answering its events when
//       "unresponsive" is true (false when left out). Setting it again changes only that.
//   {"kind":"ws.remove","pid":4242}
//       The process is no application any more; replies {"ok":true,"removed":true|false}.
//   {"kind":"ws.privateCalls","present":false}
//       The window server's private calls are absent (false) or present again (true).
#include "controlsocket/StandIns.h"
#include "windowserver/Control.h"

namespace platform::controlsocket {

namespace {

namespace ws = platform::windowserver::control;

// The "pid" member: required, a process id above 0.
bool ReadPid(Fields& fields, int32_t& pid) {
  fields.Require("pid").Get("pid", pid);
  if (fields.Ok() && pid <= 0) {
    fields.Fail("\"pid\" must be above 0");
  }
  return fields.Ok();
}

Reply SetApplication(const Json& request) {
  Fields fields(request);
  int32_t pid = 0;
  bool unresponsive = false;
  fields.Get("unresponsive", unresponsive);
  if (!ReadPid(fields, pid)) {
    return Reply::Error(fields.Error());
  }
  ws::SetApplication(pid, unresponsive);
  return Reply::Ok();
}

Reply RemoveApplication(const Json& request) {
  Fields fields(request);
  int32_t pid = 0;
  if (!ReadPid(fields, pid)) {
    return Reply::Error(fields.Error());
  }
  return Reply::Ok({{"removed", ws::RemoveApplication(pid)}});
}

Reply PrivateCalls(const Json& request) {
  Fields fields(request);
  bool present = true;
  fields.Require("present").Get("present", present);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  ws::SetPrivateCallsPresent(present);
  return Reply::Ok();
}

}  // namespace

void RegisterWindowServerKinds(Registry& registry) {
  registry.Register("ws.application", SetApplication);
  registry.Register("ws.remove", RemoveApplication);
  registry.Register("ws.privateCalls", PrivateCalls);
}

}  // namespace platform::controlsocket
