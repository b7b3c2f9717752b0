// orskapi-test-daemon: the daemon's remote server and tracker register in a program of their
// own, with one tracker whose events the driving test raises.
//
//   orskapi-test-daemon [--burst <count>] [--user <uid>]
//
// Serves the client library at the remote server's endpoint (under TLM_ROOT). One tracker,
// "DemoTracker", has one event, "Tick" (version 1, properties {"n": number}). With --user it
// takes on that user id (and the same group id) before anything else. Prints "ready" once the
// server listens; each SIGUSR1 then raises `count` Ticks (1 unless given), numbered on from 0,
// and prints "raised <total>"; SIGTERM or SIGINT stops the server and exits 0. A step of the
// start that fails prints "failed <step> <status>" and exits 1.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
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

int Run(uint32_t burst) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // Signals are taken by sigwait below; blocked before any thread starts, so that every thread
  // of the server inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal != SIGUSR1) {
      break;
    }
    for (uint32_t i = 0; i < burst; ++i) {
      tracker->RaiseEvent(tracker->MakeEventData<TickData>(raised++));
    }
    std::cout << "raised " << raised << std::endl;
  }
  server->Stop();
  trackers->Stop();
  return 0;
}

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  uint32_t burst = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--burst") {
      burst = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--user") {
      auto uid = static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10));
      if (setgid(uid) != 0 || setuid(uid) != 0) {
        std::cout << "failed user" << std::endl;
        return 1;
      }
    }
  }
  return telemetry::Run(burst);
}
