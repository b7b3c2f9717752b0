// The simulated switch and status, and their changes reaching a delegate on the main queue.
#include <CoreLocation/CoreLocation.h>
#include <corelocation/Control.h>
#include <dispatch/mainQueueDrain.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

namespace control = platform::corelocation::control;

struct Recorder : CLLocationManagerDelegate {
  void locationManagerDidChangeAuthorization(CLLocationManager& manager) override {
    seen.push_back({CLLocationManager::locationServicesEnabled(), manager.authorizationStatus()});
  }
  std::vector<std::pair<bool, int>> seen;
};

TEST(CoreLocationStandInTest, ChangesReachTheDelegateOnTheMainQueueOnlyWhenSomethingChanged) {
  control::Reset();
  auto manager = CLLocationManager::create();
  EXPECT_TRUE(CLLocationManager::locationServicesEnabled());
  EXPECT_EQ(manager->authorizationStatus(), kCLAuthorizationStatusNotDetermined);
  auto recorder = std::make_shared<Recorder>();
  manager->setDelegate(recorder);

  control::SetAuthorizationStatus(kCLAuthorizationStatusAuthorizedAlways);
  control::SetAuthorizationStatus(kCLAuthorizationStatusAuthorizedAlways);  // no change
  control::SetLocationServicesEnabled(false);
  // Nothing runs before the main queue does.
  EXPECT_TRUE(recorder->seen.empty());
  dispatch_main_queue_drain();
  EXPECT_EQ(recorder->seen, (std::vector<std::pair<bool, int>>{{false, 3}, {false, 3}}));

  // A delegate or manager that is gone is not called.
  recorder->seen.clear();
  control::SetAuthorizationStatus(kCLAuthorizationStatusDenied);
  manager.reset();
  dispatch_main_queue_drain();
  EXPECT_TRUE(recorder->seen.empty());
  control::Reset();
}

}  // namespace
