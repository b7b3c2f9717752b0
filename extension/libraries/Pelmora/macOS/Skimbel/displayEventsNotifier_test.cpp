// The screen-saver relay: what is relayed under which name, with which object and userInfo,
// and whose notifications are dropped.
#include "Skimbel/displayEventsNotifier.h"

#include <CoreFoundation/CoreFoundation.h>
#include <corefoundation/Control.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/cfUtils.h"
#include "Common/testLog.h"
#include "Skimbel/skimbel.h"
#include "Skimbel/skimbelTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CFRef;
using Pelmora::makeCFString;
using skimbel::DisplayEventsNotifier;
using skimbel::testing::DrainMain;
using skimbel::testing::NotificationLog;
using telemetry::testing::TestRoot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace cfcontrol = platform::corefoundation::control;

constexpr uid_t kAgent = 4711;
constexpr const char* kStart = "com.apple.screensaver.didstart";
constexpr const char* kStop = "com.apple.screensaver.didstop";
constexpr const char* kRelayedStart = "com.vasqd.Skimbel.screensaver.didstart";
constexpr const char* kRelayedStop = "com.vasqd.Skimbel.screensaver.didstop";

CFRef<CFDictionaryRef> Info(const std::string& key, const std::string& value) {
  CFRef<CFStringRef> k = makeCFString(key);
  CFRef<CFStringRef> v = makeCFString(value);
  const void* keys[] = {k.get()};
  const void* values[] = {v.get()};
  return CFRef<CFDictionaryRef>(CFDictionaryCreate(nullptr, keys, values, 1,
                                                   &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
}

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), &m_relay);
    DrainMain();
  }

  // Delivers a notification to this process as if `uid` had posted it.
  void Deliver(const char* name, const char* object, CFDictionaryRef userInfo, uid_t uid) {
    CFRef<CFStringRef> n = makeCFString(name);
    CFRef<CFStringRef> o = object != nullptr ? makeCFString(object) : CFRef<CFStringRef>();
    ASSERT_TRUE(cfcontrol::PostDistributedNotification(n.get(), o.get(), userInfo,
                                                       {uid, uid, 999}));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& received : m_log.received()) {
      names.push_back(received.name + " " + received.object.value_or("(none)"));
    }
    return names;
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_capture;
  NotificationLog m_log{{kRelayedStart, kRelayedStop}};
  DisplayEventsNotifier m_relay{kAgent};
};

TEST_F(RelayTest, StartsAndStopsAreRelayedUnderTheirNewNamesWithObjectAndUserInfoAsTheyCame) {
  m_relay.start();
  CFRef<CFDictionaryRef> info = Info("module", "Flurry");
  Deliver(kStart, "com.apple.screensaver", info.get(), kAgent);
  Deliver(kStop, nullptr, nullptr, kAgent);
  Deliver(kStart, "again", nullptr, 0);  // root's own are taken too
  Deliver("com.apple.screensaver.willstop", nullptr, nullptr, kAgent);  // not observed
  ASSERT_TRUE(m_log.waitFor(3));
  DrainMain();
  EXPECT_THAT(Names(), ElementsAre(std::string(kRelayedStart) + " com.apple.screensaver",
                                   std::string(kRelayedStop) + " (none)",
                                   std::string(kRelayedStart) + " again"));
  const auto& received = m_log.received();
  EXPECT_TRUE(CFEqual(received[0].userInfo.get(), info.get()));
  EXPECT_FALSE(received[1].userInfo);
  EXPECT_FALSE(received[2].userInfo);
  EXPECT_THAT(m_capture.lines(), IsEmpty()) << "the relay logs nothing it accepts";
}

TEST_F(RelayTest, AnObjectThatIsNoTextIsLeftOut) {
  CFRef<CFDictionaryRef> info = Info("k", "v");
  int value = 7;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberIntType, &value));
  m_relay.onEvent({CFSTR("com.apple.screensaver.didstart"), number.get(), info.get()},
                  Pelmora::NotificationPoster{kAgent, 999});
  ASSERT_TRUE(m_log.waitFor(1));
  EXPECT_THAT(Names(), ElementsAre(std::string(kRelayedStart) + " (none)"));
  EXPECT_TRUE(CFEqual(m_log.received()[0].userInfo.get(), info.get()));
}

TEST_F(RelayTest, OtherUsersUnknownPostersAndLargeUserInfosAreDroppedWithABoundedDebugLine) {
  m_relay.start();
  std::string large(DisplayEventsNotifier::kMaxUserInfoBytes, 'x');
  CFRef<CFDictionaryRef> tooLarge = Info("text", large);
  m_relay.onEvent({CFSTR("com.apple.screensaver.didstop"), nullptr, nullptr}, std::nullopt);
  Deliver(kStart, "large", tooLarge.get(), kAgent);
  for (int i = 0; i < 8; ++i) {
    Deliver(kStart, "other", nullptr, 4712);
  }
  Deliver(kStop, "last", nullptr, kAgent);
  ASSERT_TRUE(m_log.waitFor(1));
  DrainMain();
  // What came before "last" would have arrived before it.
  EXPECT_THAT(Names(), ElementsAre(std::string(kRelayedStop) + " last"));
  const std::string other = "debug: Refused com.apple.screensaver.didstart from uid 4712 (pid 999)";
  EXPECT_THAT(m_capture.lines(),
              ElementsAre("debug: Refused com.apple.screensaver.didstop: its poster is unknown",
                          "debug: Refused com.apple.screensaver.didstart from uid 4711: its "
                          "userInfo is not a property list of at most 16384 bytes",
                          other, other, other))
      << "at most five lines in a burst";
}

TEST_F(RelayTest, ADisabledOrStoppedAgentRelaysNothing) {
  telemetry::testing::WriteFile(m_root.Under(skimbel::Skimbel::enableFlagPath), "0");
  skimbel::Skimbel disabled(nullptr, kAgent);
  disabled.start();
  Deliver(kStart, "disabled", nullptr, kAgent);
  DrainMain();

  telemetry::testing::WriteFile(m_root.Under(skimbel::Skimbel::enableFlagPath), "1");
  skimbel::Skimbel stopped(nullptr, kAgent);
  stopped.start();
  stopped.stop();
  Deliver(kStart, "stopped", nullptr, kAgent);
  DrainMain();

  // A relay that runs shows that the ones before it were delivered and dropped.
  m_relay.start();
  Deliver(kStart, "running", nullptr, kAgent);
  ASSERT_TRUE(m_log.waitFor(1));
  DrainMain();
  EXPECT_THAT(Names(), ElementsAre(std::string(kRelayedStart) + " running"));
}

}  // namespace
