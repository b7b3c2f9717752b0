// Requests a client process sends on its forwarder stream, as the daemon's remote forwarder gets
// them once the protocol has decoded the frame: the connector checks the body's "ServerId", and
// the subscribe and subscribeSpec bodies become subscriptions, validated by the tracker
// register, with their filters. Input: one byte choosing the op code (subscribe, subscribeSpec
// or another), then the body. The client's identifier is "SID"; the register holds
// "FuzzTracker" with its event "Device".
#include <memory>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "fuzzEvents.h"
#include "fuzzSupport.h"
#include "ipcConnector/ipcConnector.h"
#include "remoteServer/remoteForwarder.h"
#include "tracker/trackerEvent.h"
#include "tracker/trackerRegister.h"

using namespace telemetry;

namespace {

std::shared_ptr<TrackerRegister> s_register;

TlmOpCode OpOf(uint8_t selector) {
  switch (selector % 3) {
    case 0:
      return TlmOpCode::TlmSubscribeReq;
    case 1:
      return TlmOpCode::TlmSubscribeSpecReq;
    default:
      return static_cast<TlmOpCode>(static_cast<int16_t>(selector));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_register = TrackerRegister::GetInstance();
  FUZZ_CHECK(s_register->Start(quelt::config::CreateMemoryStorage(), nullptr) ==
             TlmStatus::Success);
  FUZZ_CHECK(s_register->CreateTracker<tlm::fuzz::FuzzTracker>("FuzzTracker") ==
             TlmStatus::Success);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The register's validation; a subscription that passes it is taken without being queued.
  auto forwarder = RemoteForwarder::Make(
      [](const quelt::PlatformString& tracker, const Forwarder::EventSubcriptionList& records,
         SubscribeOrigin origin) { return s_register->SubscribeValidate(tracker, records, origin); },
      [](std::shared_ptr<Forwarder>, const quelt::PlatformString&,
         const Forwarder::EventSubcriptionList&) { return TlmStatus::Success; },
      [](std::shared_ptr<Forwarder>, const quelt::PlatformString&,
         const Forwarder::EventSubcriptionList&) {},
      "forwarder#fw#CLIENT", "SID", nullptr, nullptr);
  FUZZ_CHECK(forwarder->Start() == TlmStatus::Success);
  auto connector = forwarder->GetConnector();
  connector->SetServerId("SID");
  connector->OnMessageReceived(nullptr, nullptr, OpOf(data[0]), size > 1 ? data + 1 : nullptr,
                               static_cast<unsigned int>(size - 1), 7);

  // A filter the request installed judges an event.
  auto device = s_register->GetTracker("FuzzTracker")->MakeEventData<tlm::fuzz::FuzzData>();
  device->m_name = "Safari";
  device->m_path = quelt::PlatformString("/Applications/Safari.app");
  device->m_tags = {"x", "Y"};
  for (uint32_t version : {1u, 2u}) {
    (void)forwarder->NeedsForward(std::make_shared<TrackerEvent>(TlmEventType::Delta, version,
                                                                 PropertiesDescType::Api, device));
  }
  (void)forwarder->Stop();
  return 0;
}
