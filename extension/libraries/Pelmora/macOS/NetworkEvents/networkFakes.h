// Fakes of the network sources' platform utilities, for their tests: each answers what the test
// put into it and counts what it was asked. Every fake call holds FakeMutex(); a test that
// changes a fake while a tracker runs holds it too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NetworkEvents/netAdapterUtils.h"

namespace Pelmora::testing {

// The function-local static in an inline function gives every source file that includes this
// header the same mutex, built on first use. It is not recursive: code already holding it must not
// call a fake's method, which would lock it again on the same thread.
inline std::mutex& FakeMutex() {
  static std::mutex mutex;
  return mutex;
}
using FakeLock = std::lock_guard<std::mutex>;

struct FakeInterfaceUtils : INetInterfaceUtils {
  std::vector<NetInterface> getInterfaces() override {
    FakeLock lock(FakeMutex());
    // Returned as a copy made under the lock, so a test may then change the list without
    // disturbing an enumeration in progress.
    return list;
  }
  std::vector<NetInterface> list;
};

struct FakeIPUtils : INetIPUtils {
  bool isLinkActive(const std::string& name) override {
    FakeLock lock(FakeMutex());
    // A name the test never set is inserted as false and so reads as inactive; even this query
    // writes to the map.
    return linkActive[name];
  }
  std::optional<IpProp> getIpProp(const std::string& name) override {
    FakeLock lock(FakeMutex());
    auto found = props.find(name);
    // No value comes back in two cases: the name is missing, or the test stored an empty optional
    // under it.
    return found != props.end() ? found->second : std::nullopt;
  }
  std::map<std::string, bool> linkActive;
  std::map<std::string, std::optional<IpProp>> props;
};

struct FakeWatcher : INetEventWatcher {
  void startWatch(Handler h) override {
    FakeLock lock(FakeMutex());
    // Only kept here: the fake has no thread of its own, so a change is reported when a test
    // copies the handler out under the lock and calls it.
    handler = std::move(h);
  }
  void stopWatch() override {
    FakeLock lock(FakeMutex());
    ++stops;
    // Cleared so that whatever the handler captured is released, and a test can see that the
    // watcher let go.
    handler = nullptr;
  }
  Handler handler;
  int stops = 0;
};

struct FakeDot11Utils : INetDot11Utils {
  void refreshWirelessNetworks() override {
    FakeLock lock(FakeMutex());
    ++refreshes;
  }
  std::optional<Dot11BasicProps> getBasicProps(const std::string& name) override {
    FakeLock lock(FakeMutex());
    auto found = basic.find(name);
    return found != basic.end() ? found->second : std::nullopt;
  }
  std::optional<Dot11StatsProps> getStatsProp(const std::string& name) override {
    FakeLock lock(FakeMutex());
    auto found = stats.find(name);
    return found != stats.end() ? found->second : std::nullopt;
  }
  std::map<std::string, std::optional<Dot11BasicProps>> basic;
  std::map<std::string, std::optional<Dot11StatsProps>> stats;
  int refreshes = 0;
};

struct FakeDeviceUtils : INetDeviceInfoUtils {
  void refreshIORegistryData() override {
    FakeLock lock(FakeMutex());
    ++refreshes;
  }
  std::optional<DeviceProp> getDevicePropByIORegistry(const std::string& name) override {
    FakeLock lock(FakeMutex());
    auto found = props.find(name);
    // The values here are plain, so the explicit optional gives both branches of the conditional a
    // common type.
    return found != props.end() ? std::optional<DeviceProp>(found->second) : std::nullopt;
  }
  std::map<std::string, DeviceProp> props;
  int refreshes = 0;
};

struct FakeStatsUtils : INetStatsUtils {
  void startPass() override {
    FakeLock lock(FakeMutex());
    ++passes;
  }
  std::optional<StatsProp> getStatsProp(const std::string& name) override {
    FakeLock lock(FakeMutex());
    // Counted before the lookup, so questions about unknown names count too.
    ++asked;
    auto found = props.find(name);
    return found != props.end() ? std::optional<StatsProp>(found->second) : std::nullopt;
  }
  std::map<std::string, StatsProp> props;
  int asked = 0;
  int passes = 0;
};

// The six fakes, and an enumeration over them.
struct FakeNetworkPlatform {
  std::shared_ptr<FakeInterfaceUtils> interfaces = std::make_shared<FakeInterfaceUtils>();
  std::shared_ptr<FakeIPUtils> ip = std::make_shared<FakeIPUtils>();
  std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
  std::shared_ptr<FakeDot11Utils> dot11 = std::make_shared<FakeDot11Utils>();
  std::shared_ptr<FakeDeviceUtils> devices = std::make_shared<FakeDeviceUtils>();
  std::shared_ptr<FakeStatsUtils> stats = std::make_shared<FakeStatsUtils>();

  // Each call builds a new enumeration over the same six shared fakes, so what a test later
  // changes through the members shows in its answers.
  NetAdapterUtils utils() const {
    return NetAdapterUtils(interfaces, ip, watcher, dot11, devices, stats);
  }
};

}  // namespace Pelmora::testing
