// The web-application tracker's message handler on its own, for programs that drive it directly
// (a benchmark, a fuzz target): a tracker whose start and stop do nothing (the handler is the
// same, no server listens) and a started forwarder, subscribed with it to the two metrics events
// of the analytics table, whose OnEvent the program gives. Header only; never part of the daemon.
//
// Contract: the harness is made and used on one thread; the forwarder's OnEvent runs on the
// thread that calls the handler.
#pragma once

#include <memory>
#include <utility>

#include "tracker/forwarder.h"
#include "trackers/webAppTracker/webAppTracker.h"

namespace telemetry {

class ServerlessWebAppTracker : public WebAppTracker {
 public:
  using WebAppTracker::WebAppTracker;
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

// The base of a harness's forwarder: it only receives.
class HandlerOnlyForwarder : public Forwarder {
 public:
  using Forwarder::Forwarder;
  TlmStatus OnStart() override { return TlmStatus::Success; }
  TlmStatus OnStop(Lock&) override { return TlmStatus::Success; }
};

template <typename F>
struct WebAppHandlerHarness {
  WebAppHandlerHarness(const _GUID& endpoint, const char* forwarderName)
      : tracker(std::make_shared<ServerlessWebAppTracker>("WebAppTracker", nullptr, nullptr,
                                                          nullptr, endpoint)),
        forwarder(std::make_shared<F>(
            [](const quelt::PlatformString&, const Forwarder::EventSubcriptionList&,
               SubscribeOrigin) {
              return TlmStatus::Success;
            },
            nullptr, nullptr, quelt::PlatformString(forwarderName), nullptr)),
        subscriptions{Forwarder::EventSubcription("web_app_speed", EventSubFlag::Delta, 1,
                                                  PropertiesDescType::Quorv, "{}"),
                      Forwarder::EventSubcription("web_app_error", EventSubFlag::Delta, 1,
                                                  PropertiesDescType::Quorv, "{}")} {
    tracker->Init();
    forwarder->Start();
    forwarder->Subscribe("WebAppTracker", subscriptions);
    tracker->Subscribe(forwarder, subscriptions);
  }

  std::shared_ptr<ServerlessWebAppTracker> tracker;
  std::shared_ptr<F> forwarder;
  Forwarder::EventSubcriptionList subscriptions;
};

}  // namespace telemetry
