// The change watcher over the dynamic-store stand-in, its keys told through the control
// interface: what each changed key gives, and starts and stops in every order.
#include "NetworkEvents/netEventWatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Common/cfUtils.h"
#include "Common/testLog.h"
#include "systemconfiguration/Control.h"

namespace {

using namespace Pelmora;
using namespace std::chrono_literals;
using Calls = std::vector<std::pair<std::string, NetNotifTypeFlag>>;
using Clock = std::chrono::steady_clock;
namespace sc = platform::systemconfiguration::control;

constexpr auto kConnection = NetNotifTypeFlag::ConnectionChange;
constexpr auto kProperty = NetNotifTypeFlag::PropertyChange;

// The service identifier of the loopback, which the control makes an Ethernet interface.
std::string LoopbackService() {
  sc::SetInterfaceType("lo", "Ethernet");
  CFRef<SCPreferencesRef> prefs(SCPreferencesCreate(nullptr, CFSTR("test"), nullptr));
  CFRef<CFArrayRef> services(SCNetworkServiceCopyAll(prefs.get()));
  for (CFIndex i = 0; i < CFArrayGetCount(services.get()); ++i) {
    auto service = static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(services.get(), i));
    if (stringFrom(SCNetworkInterfaceGetBSDName(SCNetworkServiceGetInterface(service))) == "lo") {
      return *stringFrom(SCNetworkServiceGetServiceID(service));
    }
  }
  return {};
}

TEST(NetEventWatcher, EachChangedKeyGivesItsCallsInClassificationOrder) {
  sc::Reset();
  const std::string service = LoopbackService();
  ASSERT_FALSE(service.empty());
  const std::pair<std::string, Calls> cases[] = {
      {"State:/Network/Interface/en0/Link", {{"en0", kConnection}}},
      {"State:/Network/Interface/en1/IPv6", {{"en1", kProperty}}},
      {"State:/Network/Interface/en0/IPv4", {{"en0", kProperty}}},
      {"Setup:/Network/Service/" + service + "/IPv4", {{"lo", kProperty}}},
      {"Setup:/Network/Service/" + service + "/IPv6", {{"lo", kProperty}}},
      {"Setup:/Network/Service/00000000-0000-0000-0000-000000000000/IPv4", {}},
      {"State:/Network/Interface/en0", {}},
      {"State:/Network/Interface/en0/AirPort", {}},
      {"State:/Network/Global/IPv4", {}},
      {"", {}},
  };
  for (const auto& [key, calls] : cases) {
    EXPECT_EQ(NetEventWatcher::classify(key), calls) << key;
  }
  sc::Reset();
}

// What a handler heard, waitable.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  Calls calls;

  INetEventWatcher::Handler handler() {
    return [this](const std::string& name, NetNotifTypeFlag kind) {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, kind);
      changed.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Tells of `keys` until the handler heard something: the watch starts on its queue a little
// after startWatch, and changes before it are not seen. Whether it heard within 10 seconds.
bool TellUntilHeard(Heard& heard, const std::vector<std::string>& keys) {
  const auto deadline = Clock::now() + 10s;
  std::unique_lock lock(heard.mutex);
  while (heard.calls.empty()) {
    lock.unlock();
    sc::NotifyKeysChanged(keys);
    lock.lock();
    if (Clock::now() > deadline) {
      return false;
    }
    heard.changed.wait_for(lock, 20ms, [&] { return !heard.calls.empty(); });
  }
  return true;
}

class NetEventWatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetEventWatcher> m_watcher = std::make_shared<NetEventWatcher>();
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(NetEventWatcherTest, ChangedKeysReachTheHandlerInOrderUntilTheStop) {
  Heard heard;
  m_watcher->startWatch(heard.handler());
  ASSERT_TRUE(TellUntilHeard(
      heard, {"State:/Network/Interface/en0/Link", "State:/Network/Interface/en0/IPv6"}));
  {
    std::unique_lock lock(heard.mutex);
    heard.changed.wait_for(lock, 10s, [&] { return heard.calls.size() >= 2; });
    ASSERT_GE(heard.calls.size(), 2u);
    EXPECT_EQ(heard.calls[0], std::make_pair(std::string("en0"), kConnection));
    EXPECT_EQ(heard.calls[1], std::make_pair(std::string("en0"), kProperty));
  }
  const auto before = Clock::now();
  m_watcher->stopWatch();
  EXPECT_LT(Clock::now() - before, 1s) << "the run loop leaves at once, not after its slice";
  const size_t heardBeforeStop = heard.count();

  // A new watch, with another handler, hears what comes next; the stopped one nothing.
  Heard again;
  m_watcher->startWatch(again.handler());
  ASSERT_TRUE(TellUntilHeard(again, {"State:/Network/Interface/en2/Link"}));
  m_watcher->stopWatch();
  EXPECT_EQ(heard.count(), heardBeforeStop);
  EXPECT_THAT(m_log.lines(),
              ::testing::Not(::testing::Contains("debug: Failed to stop the net event watcher.")));
}

TEST_F(NetEventWatcherTest, AStopBeforeTheWatchStartedKeepsItFromEverWatching) {
  for (int round = 0; round < 20; ++round) {
    Heard never;
    m_watcher->startWatch(never.handler());
    const auto before = Clock::now();
    m_watcher->stopWatch();
    EXPECT_LT(Clock::now() - before, 1s) << round;
    EXPECT_EQ(never.count(), 0u);
  }
  // Had a late watch started and stayed, it would hold the watcher's queue: this one would
  // never run.
  Heard later;
  m_watcher->startWatch(later.handler());
  EXPECT_TRUE(TellUntilHeard(later, {"State:/Network/Interface/en0/Link"}));
  m_watcher->stopWatch();
  EXPECT_THAT(m_log.lines(),
              ::testing::Not(::testing::Contains("debug: Failed to stop the net event watcher.")));
}

TEST_F(NetEventWatcherTest, AStopWithoutAStartReturnsAtOnce) {
  const auto before = Clock::now();
  m_watcher->stopWatch();
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_TRUE(m_log.lines().empty());
}

}  // namespace
