// The Endpoint Security stand-in's kinds (endpointsecurity/Control.h).
//
//   {"kind":"es.client","result":4,"subscribeFails":false}
//       The result of later client creations (0 success, 4 not permitted, ...) and whether
//       subscriptions fail; either member may be left out.
//   {"kind":"es.state"}
//       Replies {"ok":true,"attempts":<client creations so far>,"clients":[[9,15,...],...]}:
//       the subscriptions of each live client.
//   {"kind":"es.exec","process":P,"target":P,"time":T}
//       An exec. "target" (the new image) is "process" when left out; null gives none.
//   {"kind":"es.exit","process":P,"status":0,"time":T}
//   {"kind":"es.lock","user":"alice","record":true,"process":P}   and "es.unlock"
//       A login-window session lock or unlock; "user" left out or null is a missing name,
//       "record":false a missing event record.
//   {"kind":"es.auth","success":false,"type":"od","instigator":P,"recordType":"Users",
//    "recordName":"alice","mode":"verification","uid":501,"record":true,"process":P}
//       An authentication: "type" is "od", "touchid", "token" or "autoUnlock"; "recordType"
//       and "recordName" belong to "od", "mode" ("verification" or "identification") and
//       "uid" (null: none) to "touchid"; "record":false gives a null authentication record.
//
// A process P is {"pid":4242,"ppid":1,"euid":501,"ruid":501,"path":"/bin/ls",
// "startTime":<microseconds since 1970>}; every member may be left out ("ruid" is then
// "euid"; without "path" the process has no executable). "process" left out or null gives a
// message without a process. T is the message time in microseconds since 1970, the delivery
// time when left out.
//
// Every message kind replies {"ok":true,"delivered":<clients>} once those clients have
// handled it.
#include <EndpointSecurity/EndpointSecurity.h>

#include <functional>
#include <optional>
#include <string>

#include "controlsocket/StandIns.h"
#include "endpointsecurity/Control.h"

namespace platform::controlsocket {

namespace {

namespace es = platform::endpointsecurity::control;

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

std::optional<es::Process> ReadProcess(Fields& outer, std::string_view name) {
  std::optional<Json> object;
  outer.GetObject(name, object);
  if (!object) {
    return std::nullopt;
  }
  Fields fields(*object);
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t euid = 0;
  std::optional<uint32_t> ruid;
  std::optional<std::string> path;
  int64_t startTime = 0;
  fields.Get("pid", pid).Get("ppid", ppid).Get("euid", euid).Get("ruid", ruid);
  fields.Get("path", path).Get("startTime", startTime);
  if (startTime < 0) {
    fields.Fail("\"startTime\" must not be negative");
  }
  if (!fields.Ok()) {
    outer.Fail("\"" + std::string(name) + "\": " + fields.Error());
    return std::nullopt;
  }
  es::Process process;
  process.pid = pid;
  process.ppid = ppid;
  process.euid = euid;
  process.ruid = ruid.value_or(euid);
  process.executable = std::move(path);
  process.startTime.tv_sec = static_cast<time_t>(startTime / kMicrosecondsPerSecond);
  process.startTime.tv_usec = static_cast<suseconds_t>(startTime % kMicrosecondsPerSecond);
  return process;
}

// The members every message kind shares: "process" and "time".
bool ReadCommon(Fields& fields, es::Message& message) {
  message.process = ReadProcess(fields, "process");
  int64_t time = 0;
  fields.Get("time", time);
  if (time < 0) {
    fields.Fail("\"time\" must not be negative");
  }
  message.time.tv_sec = static_cast<time_t>(time / kMicrosecondsPerSecond);
  message.time.tv_nsec = static_cast<long>(time % kMicrosecondsPerSecond) * 1000;
  return fields.Ok();
}

Reply DeliverAndWait(const es::Message& message) {
  const size_t delivered = es::Deliver(message);
  es::Drain();
  return Reply::Ok({{"delivered", delivered}});
}

Reply Client(const Json& request) {
  Fields fields(request);
  std::optional<uint32_t> result;
  std::optional<bool> subscribeFails;
  fields.Get("result", result);
  if (fields.Has("subscribeFails")) {
    bool fails = false;
    fields.Get("subscribeFails", fails);
    subscribeFails = fails;
  }
  if (result && *result > ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS) {
    fields.Fail("\"result\" must be a client-creation result from 0 to 6");
  }
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  if (result) {
    es::SetNewClientResult(static_cast<es_new_client_result_t>(*result));
  }
  if (subscribeFails) {
    es::SetSubscribeFails(*subscribeFails);
  }
  return Reply::Ok();
}

Reply State(const Json&) {
  Json clients = Json::array();
  for (const auto& subscriptions : es::ClientSubscriptions()) {
    Json types = Json::array();
    for (es_event_type_t type : subscriptions) {
      types.push_back(static_cast<uint32_t>(type));
    }
    clients.push_back(std::move(types));
  }
  return Reply::Ok({{"attempts", es::NewClientAttempts()}, {"clients", std::move(clients)}});
}

// A message kind: the shared members, then those of the type, then the delivery.
Handler MessageKind(es_event_type_t type, std::function<void(Fields&, es::Message&)> readRest) {
  return [type, readRest = std::move(readRest)](const Json& request) {
    Fields fields(request);
    es::Message message;
    message.type = type;
    ReadCommon(fields, message);
    readRest(fields, message);
    if (!fields.Ok()) {
      return Reply::Error(fields.Error());
    }
    return DeliverAndWait(message);
  };
}

void ReadExec(Fields& fields, es::Message& message) {
  message.target = fields.Has("target") ? ReadProcess(fields, "target") : message.process;
}

void ReadExit(Fields& fields, es::Message& message) {
  fields.Get("status", message.exitStatus);
}

void ReadSession(Fields& fields, es::Message& message) {
  fields.Get("user", message.userName).Get("record", message.hasSessionRecord);
}

void ReadAuth(Fields& fields, es::Message& message) {
  bool record = true;
  fields.Get("record", record);
  es::Authentication authentication;
  std::string type = "od";
  std::string mode = "verification";
  fields.Get("success", authentication.success).Get("type", type).Get("mode", mode);
  fields.Get("recordType", authentication.recordType);
  fields.Get("recordName", authentication.recordName).Get("uid", authentication.uid);
  authentication.instigator = ReadProcess(fields, "instigator");
  if (type == "od") {
    authentication.type = ES_AUTHENTICATION_TYPE_OD;
  } else if (type == "touchid") {
    authentication.type = ES_AUTHENTICATION_TYPE_TOUCHID;
  } else if (type == "token") {
    authentication.type = ES_AUTHENTICATION_TYPE_TOKEN;
  } else if (type == "autoUnlock") {
    authentication.type = ES_AUTHENTICATION_TYPE_AUTO_UNLOCK;
  } else {
    fields.Fail("\"type\" must be \"od\", \"touchid\", \"token\" or \"autoUnlock\"");
  }
  if (mode == "verification") {
    authentication.touchIdMode = ES_TOUCHID_MODE_VERIFICATION;
  } else if (mode == "identification") {
    authentication.touchIdMode = ES_TOUCHID_MODE_IDENTIFICATION;
  } else {
    fields.Fail("\"mode\" must be \"verification\" or \"identification\"");
  }
  if (record) {
    message.authentication = std::move(authentication);
  }
}

}  // namespace

void RegisterEndpointSecurityKinds(Registry& registry) {
  registry.Register("es.client", Client);
  registry.Register("es.state", State);
  registry.Register("es.exec", MessageKind(ES_EVENT_TYPE_NOTIFY_EXEC, ReadExec));
  registry.Register("es.exit", MessageKind(ES_EVENT_TYPE_NOTIFY_EXIT, ReadExit));
  registry.Register("es.lock", MessageKind(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, ReadSession));
  registry.Register("es.unlock", MessageKind(ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK, ReadSession));
  registry.Register("es.auth", MessageKind(ES_EVENT_TYPE_NOTIFY_AUTHENTICATION, ReadAuth));
}

}  // namespace platform::controlsocket
