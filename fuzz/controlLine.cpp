// Request lines of the control socket, as a whole-program test writes them (one JSON object a
// line, every stand-in's kinds registered, one Endpoint Security client subscribed to every
// message kind): every line gets one reply that is a JSON object with an "ok" boolean, and a
// refusal carries its "error" text.
#include <stdlib.h>
#include <EndpointSecurity/EndpointSecurity.h>

#include <string>

#include "controlsocket/StandIns.h"
#include "fuzzSupport.h"

namespace {

using platform::controlsocket::Json;
using platform::controlsocket::Registry;

// Reads what a handler may read of a message, so that a record built wrongly is touched.
size_t Touch(const es_message_t* message) {
  size_t bytes = 0;
  auto process = [&bytes](const es_process_t* p) {
    if (p != nullptr && p->executable != nullptr && p->executable->path.data != nullptr) {
      bytes += std::string(p->executable->path.data, p->executable->path.length).size();
    }
  };
  process(message->process);
  switch (message->event_type) {
    case ES_EVENT_TYPE_NOTIFY_EXEC:
      process(message->event.exec.target);
      break;
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK:
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK:
      if (const auto* record = message->event.lw_session_lock;
          record != nullptr && record->username.data != nullptr) {
        bytes += std::string(record->username.data, record->username.length).size();
      }
      break;
    case ES_EVENT_TYPE_NOTIFY_AUTHENTICATION:
      if (const auto* auth = message->event.authentication) {
        if (auth->type == ES_AUTHENTICATION_TYPE_OD && auth->data.od) {
          process(auth->data.od->instigator);
          const es_string_token_t& name = auth->data.od->record_name;
          bytes += name.data ? std::string(name.data, name.length).size() : 0;
        } else if (auth->type == ES_AUTHENTICATION_TYPE_TOUCHID && auth->data.touchid) {
          process(auth->data.touchid->instigator);
        }
      }
      break;
    default:
      break;
  }
  return bytes;
}

const Registry& TheRegistry() {
  static const Registry* registry = [] {
    // Only the lines' messages: the machine's own process events stay out.
    setenv("TLM_MACHINE_FEEDS", "none", 1);
    auto* made = new Registry;
    platform::controlsocket::RegisterStandInKinds(*made);
    es_client_t* client = nullptr;
    es_new_client(&client, [](es_client_t*, const es_message_t* message) { Touch(message); });
    const es_event_type_t all[] = {
        ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK,
        ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK, ES_EVENT_TYPE_NOTIFY_AUTHENTICATION};
    es_subscribe(client, all, 5);
    return made;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Registry& registry = TheRegistry();
  for (std::string_view line : tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\n')) {
    const Json reply = Json::parse(registry.Handle(line), nullptr, false);
    FUZZ_CHECK(reply.is_object());
    FUZZ_CHECK(reply.contains("ok") && reply["ok"].is_boolean());
    FUZZ_CHECK(reply["ok"].get<bool>() || (reply.contains("error") && reply["error"].is_string()));
  }
  return 0;
}
