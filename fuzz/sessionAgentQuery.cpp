// What the daemon asks the per-user session agent: the body of an op-30 request, handed to the
// Wi-Fi querier and to the application's check for a location query, as the host does. Whatever
// the bytes, the querier answers at most once, with op 31 under the request's invoke id, and
// then with a JSON object that keeps the request's members and adds a text "ssid" and a
// "security" from 0 to 16; the application takes exactly the objects whose "messageName" is
// the number 6.
#include <CoreWLAN/CoreWLAN.h>
#include <corewlan/Control.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzzSupport.h"
#include "tlmUserSessionMonitorHost/agentTestClient.h"
#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"
#include "tlmUserSessionMonitorHost/tlmUserSessionApp.h"

using namespace telemetry;
using namespace telemetry::userSessionMonitorHost;

namespace {

bool IsLocationQuery(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("messageName")) {
    return false;
  }
  const nlohmann::json& name = body.at("messageName");
  return name.is_number() && name.get<double>() == 6.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    platform::corewlan::control::Interface home;
    home.name = "en0";
    home.ssid = "HomeNet";
    home.security = 4;
    platform::corewlan::control::SetInterface(home);
    return true;
  }();
  (void)ready;
  static const auto client = std::make_shared<testing::RecordingClient>();
  static const macos::Dot11PropertyQuerier querier(client);
  static macos::TlmUserSessionApp app(client);

  const std::string body(tlm::fuzz::Text(data, size));
  const uint32_t invokeId = 77;
  const auto msg = testing::Request(body, invokeId);
  querier.ProcessQueryCommand(msg);
  const auto sent = client->TakeSent();
  FUZZ_CHECK(sent.size() <= 1);
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!sent.empty()) {
    FUZZ_CHECK(sent[0].op == TlmOpCode::TlmToServiceRsp && sent[0].invokeId == invokeId);
    const nlohmann::json answer = nlohmann::json::parse(sent[0].body, nullptr, false);
    FUZZ_CHECK(answer.is_object() && request.is_object());
    FUZZ_CHECK(answer.contains("ssid") && answer.contains("security"));
    FUZZ_CHECK(answer.at("ssid").is_string() && answer.at("security").is_number_unsigned());
    FUZZ_CHECK(answer.at("security").get<uint32_t>() <= 16);
    FUZZ_CHECK(answer.size() >= request.size());
    for (auto member = request.begin(); member != request.end(); ++member) {
      FUZZ_CHECK(answer.contains(member.key()));
    }
  }
  FUZZ_CHECK(app.ShouldProcessQueryCommand(msg) == IsLocationQuery(request));
  return 0;
}
