// The hardware-device tracker's cache file "hardware-devices.json" as its loader reads it: any
// bytes load without harm, every record sits under its own id with the state of its list, and
// what was loaded is written and read back to the same records.
#include <set>
#include <string>

#include "fuzzSupport.h"
#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

using telemetry::EntityActiveState;
using telemetry::HWDeviceTracker;

namespace {

std::set<std::string> Ids(const HWDeviceTracker::DeviceMap& devices, EntityActiveState state) {
  std::set<std::string> ids;
  for (const auto& [id, device] : devices) {
    FUZZ_CHECK(id == device->m_deviceId);
    FUZZ_CHECK(device->m_activeState == state);
    ids.insert(id);
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HWDeviceTracker::DeviceMap tracked;
  HWDeviceTracker::DeviceMap deleted;
  if (!HWDeviceTracker::ReadCacheDocument(tlm::fuzz::Text(data, size), tracked, deleted)) {
    FUZZ_CHECK(tracked.empty() && deleted.empty());
    return 0;
  }
  const auto trackedIds = Ids(tracked, EntityActiveState::Active);
  const auto deletedIds = Ids(deleted, EntityActiveState::Inactive);
  const std::string written = HWDeviceTracker::WriteCacheDocument(tracked, deleted);
  HWDeviceTracker::DeviceMap trackedAgain;
  HWDeviceTracker::DeviceMap deletedAgain;
  FUZZ_CHECK(HWDeviceTracker::ReadCacheDocument(written, trackedAgain, deletedAgain));
  FUZZ_CHECK(Ids(trackedAgain, EntityActiveState::Active) == trackedIds);
  FUZZ_CHECK(Ids(deletedAgain, EntityActiveState::Inactive) == deletedIds);
  for (const auto& [id, device] : tracked) {
    const auto& again = trackedAgain.at(id);
    FUZZ_CHECK(again->m_isPresent == device->m_isPresent);
    FUZZ_CHECK(again->m_problemCode == device->m_problemCode);
    FUZZ_CHECK(again->m_lastRemovalTime.has_value() == device->m_lastRemovalTime.has_value());
  }
  return 0;
}
