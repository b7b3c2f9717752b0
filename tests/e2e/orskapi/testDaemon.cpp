// orskapi-test-daemon: the daemon's remote server and tracker register in a program of their
// own, with one tracker whose events the driving test raises.
//
// Serves the client library at the remote server's endpoint (under TLM_ROOT). One tracker,
// "DemoTracker", has one event, "Tick" (version 1, properties {"n": number}). Commands, one
// per line on standard input: "raise <count>" raises that many Ticks, numbered on from 0, and
// answers "raised <total>"; "quit" (or the end of input) stops the server and exits 0. Prints
// "ready" once the server listens, and "failed <step> <status>" with exit status 1 when a step
// of the start fails.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "remoteServer/remoteServer.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

namespace telemetry {
namespace {

class TickData : public EventDataImpl<TickData> {
 public:
  explicit TickData(uint32_t n) : m_n(n) {}

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  uint32_t m_n;
};

inline const PropertyTable TickData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&TickData::m_n>("n")});
inline const PropertyTable TickData::s_quorvPropertyDescs;

class DemoTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<TickData>("Tick", EventKind::Event, "ticks"),
  };

  explicit DemoTracker(quelt::PlatformString name) : Tracker(std::move(name), nullptr) {}

  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

int Fail(const char* step, TlmStatus status) {
  std::cout << "failed " << step << " " << TlmStatusToString(status) << std::endl;
  return 1;
}

int Run() {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Error);
  auto trackers = TrackerRegister::GetInstance();
  TlmStatus status = trackers->Start(quelt::config::CreateMemoryStorage(), group);
  if (status != TlmStatus::Success) {
    return Fail("register", status);
  }
  status = trackers->CreateTracker<DemoTracker>("DemoTracker");
  if (status != TlmStatus::Success) {
    return Fail("tracker", status);
  }
  auto tracker = std::dynamic_pointer_cast<DemoTracker>(trackers->GetTracker("DemoTracker"));
  auto server = std::make_shared<RemoteServer>(trackers, nullptr);
  status = server->Init(kRemoteServerEndpoint, nullptr, group);
  if (status == TlmStatus::Success) {
    status = server->Start();
  }
  if (status != TlmStatus::Success) {
    return Fail("server", status);
  }
  std::cout << "ready" << std::endl;

  uint32_t raised = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "raise") {
      uint32_t count = 0;
      words >> count;
      for (uint32_t i = 0; i < count; ++i) {
        tracker->RaiseEvent(tracker->MakeEventData<TickData>(raised++));
      }
      std::cout << "raised " << raised << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  server->Stop();
  trackers->Stop();
  return 0;
}

}  // namespace
}  // namespace telemetry

int main() {
  return telemetry::Run();
}
