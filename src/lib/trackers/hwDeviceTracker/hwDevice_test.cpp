#include "trackers/hwDeviceTracker/hwDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

namespace telemetry {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(HWDevice, ARecordGoesToTheCacheAndComesBackWhole) {
  HWDevice device;
  device.m_deviceId = "3723539184596723487";
  device.m_deviceInstanceId = "05ac-8290-0100-03-00";
  device.m_busType = "USB";
  device.m_deviceName = "USB Receiver-HID (Human Interface Device)";
  device.m_deviceType = "HID (Human Interface Device)";
  device.m_manufacturer = "Apple Inc.";
  device.m_driverProvider = "Apple";
  device.m_driverVersion = "1.2";
  device.m_driverPublishedDate = TlmTimePoint(1700000000s + 999ms);
  device.m_hasProblem = true;
  device.m_problemCode = 7;
  device.m_problemDesc = "stalled";
  device.m_lastRemovalTime = TlmTimePoint(1700000100s + 500ms);
  device.m_isPresent = false;
  device.m_activeState = EntityActiveState::Inactive;

  const Json json = device.ToJson();
  EXPECT_EQ(json["driverPublishedDate"], 1700000000);
  EXPECT_EQ(json["lastRemovalTime"], 1700000100);
  EXPECT_FALSE(json.contains("activeState"));
  HWDevice back;
  ASSERT_EQ(back.FromJson(json), TlmStatus::Success);
  EXPECT_EQ(back.ToJson(), json);
  // Fractions of seconds are dropped; the list says the active state.
  EXPECT_EQ(back.m_lastRemovalTime, TlmTimePoint(1700000100s));
  EXPECT_EQ(back.m_activeState, EntityActiveState::Active);

  // An unknown date and absent optionals are left out, and unknown and absent again after.
  const HWDevice fresh;
  const Json sparse = fresh.ToJson();
  for (const char* key : {"driverPublishedDate", "problemDesc", "lastRemovalTime"}) {
    EXPECT_FALSE(sparse.contains(key)) << key;
  }
  EXPECT_EQ(sparse.size(), 11u);
  HWDevice again;
  ASSERT_EQ(again.FromJson(sparse), TlmStatus::Success);
  EXPECT_EQ(again.m_driverPublishedDate, DeviceEntity::kUnknownTime);
  EXPECT_FALSE(again.m_problemDesc);
  EXPECT_FALSE(again.m_lastRemovalTime);
}

TEST(HWDevice, LoadingTakesOnlyValuesOfTheRightType) {
  const struct {
    const char* what;
    const char* element;
    bool taken;
    const char* check;  // a field, then its text after loading
    std::string expected;
  } cases[] = {
      {"problem code 7", R"({"deviceId":"a","problemCode":7})", true, "problemCode", "7"},
      {"negative problem code", R"({"deviceId":"a","problemCode":-1})", true, "problemCode", "0"},
      {"problem code beyond 32 bits", R"({"deviceId":"a","problemCode":8589934592})", true,
       "problemCode", "0"},
      {"removal time as text", R"({"deviceId":"a","lastRemovalTime":"1700000000"})", true,
       "lastRemovalTime", "absent"},
      {"removal time beyond a time point", R"({"deviceId":"a","lastRemovalTime":99999999999999})",
       true, "lastRemovalTime", "absent"},
      {"removal time far back", R"({"deviceId":"a","lastRemovalTime":-99999999999999})", true,
       "lastRemovalTime", "absent"},
      {"removal time unsigned", R"({"deviceId":"a","lastRemovalTime":18446744073709551615})", true,
       "lastRemovalTime", "absent"},
      {"negative removal time", R"({"deviceId":"a","lastRemovalTime":-5})", true,
       "lastRemovalTime", "-5"},
      {"driver date as float", R"({"deviceId":"a","driverPublishedDate":1.5})", true,
       "driverPublishedDate", "unknown"},
      {"name as number", R"({"deviceId":"a","deviceName":5})", true, "deviceName", ""},
      {"presence as text", R"({"deviceId":"a","isPresent":"no"})", true, "isPresent", "true"},
      {"presence missing", R"({"deviceId":"a"})", true, "isPresent", "true"},
      {"problem as number", R"({"deviceId":"a","hasProblem":1})", true, "hasProblem", "false"},
      {"description as null", R"({"deviceId":"a","problemDesc":null})", true, "problemDesc",
       "absent"},
      {"id as number", R"({"deviceId":12})", false, "", ""},
      {"no id", R"({"deviceName":"x"})", false, "", ""},
      {"a number", "5", false, "", ""},
      {"an array", R"(["deviceId"])", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HWDevice device;
    const TlmStatus status = device.FromJson(Json::parse(c.element));
    EXPECT_EQ(status == TlmStatus::Success, c.taken);
    if (!c.taken) {
      EXPECT_EQ(device.m_deviceId, "");
      continue;
    }
    const std::string field = c.check;
    std::string text;
    if (field == "problemCode") {
      text = std::to_string(device.m_problemCode);
    } else if (field == "lastRemovalTime") {
      text = device.m_lastRemovalTime
                 ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      device.m_lastRemovalTime->time_since_epoch())
                                      .count())
                 : "absent";
    } else if (field == "driverPublishedDate") {
      text = device.m_driverPublishedDate == DeviceEntity::kUnknownTime ? "unknown" : "known";
    } else if (field == "deviceName") {
      text = device.m_deviceName;
    } else if (field == "isPresent") {
      text = device.m_isPresent ? "true" : "false";
    } else if (field == "hasProblem") {
      text = device.m_hasProblem ? "true" : "false";
    } else if (field == "problemDesc") {
      text = device.m_problemDesc ? *device.m_problemDesc : "absent";
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST(HWDeviceCacheDocument, ReadsBothListsOnTopOfWhatIsThere) {
  HWDeviceTracker::DeviceMap tracked;
  HWDeviceTracker::DeviceMap deleted;
  auto kept = std::make_shared<HWDevice>();
  kept->m_deviceId = "kept";
  tracked["kept"] = kept;
  const std::string text = R"({
    "trackedDevices": [
      {"deviceId": "1", "deviceName": "first"},
      {"deviceName": "no id"},
      7,
      {"deviceId": 2},
      {"deviceId": "1", "deviceName": "second"},
      {"deviceId": "3", "isPresent": false, "lastRemovalTime": 1700000000}
    ],
    "deletedDevices": [{"deviceId": "3"}, {"deviceId": "4"}],
    "version": 9
  })";
  ASSERT_TRUE(HWDeviceTracker::ReadCacheDocument(text, tracked, deleted));
  ASSERT_EQ(tracked.size(), 3u);
  EXPECT_EQ(tracked["1"]->m_deviceName, "second");
  EXPECT_EQ(tracked["1"]->m_activeState, EntityActiveState::Active);
  EXPECT_TRUE(tracked["1"]->m_isPresent);
  EXPECT_FALSE(tracked["3"]->m_isPresent);
  EXPECT_EQ(tracked["kept"], kept);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted["3"]->m_activeState, EntityActiveState::Inactive);
  EXPECT_EQ(deleted["4"]->m_activeState, EntityActiveState::Inactive);

  // Only one list, or lists of another type: what is there loads.
  HWDeviceTracker::DeviceMap t2;
  HWDeviceTracker::DeviceMap d2;
  EXPECT_TRUE(HWDeviceTracker::ReadCacheDocument(R"({"trackedDevices":[{"deviceId":"x"}]})", t2,
                                                 d2));
  EXPECT_TRUE(HWDeviceTracker::ReadCacheDocument(R"({"deletedDevices":{"deviceId":"y"}})", t2,
                                                 d2));
  EXPECT_EQ(t2.size(), 1u);
  EXPECT_TRUE(d2.empty());
  // Whatever is not a JSON object is refused whole.
  for (const char* bad : {"", "{", R"({"trackedDevices":[)", "[]", "null", "42", "\"text\"",
                          "{\"trackedDevices\":[{\"deviceId\":\"\xff\"}]}"}) {
    EXPECT_FALSE(HWDeviceTracker::ReadCacheDocument(bad, t2, d2)) << bad;
  }
  EXPECT_EQ(t2.size(), 1u);
}

TEST(HWDeviceCacheDocument, IsWrittenSortedIndentedAndAlwaysValid) {
  HWDeviceTracker::DeviceMap tracked;
  const HWDeviceTracker::DeviceMap deleted;
  EXPECT_EQ(HWDeviceTracker::WriteCacheDocument(tracked, deleted),
            "{\n    \"deletedDevices\": [],\n    \"trackedDevices\": []\n}\n");
  auto device = std::make_shared<HWDevice>();
  device->m_deviceId = "1";
  // A name that is not UTF-8 cannot stop the file from being written.
  device->m_deviceName = "Caf\xe9 \xc3\xa9";
  tracked["1"] = device;
  const std::string text = HWDeviceTracker::WriteCacheDocument(tracked, deleted);
  EXPECT_NE(text.find("\"busType\": \"\",\n            \"deviceId\": \"1\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"deviceName\": \"Caf\xef\xbf\xbd \xc3\xa9\""), std::string::npos) << text;
  HWDeviceTracker::DeviceMap back;
  HWDeviceTracker::DeviceMap none;
  ASSERT_TRUE(HWDeviceTracker::ReadCacheDocument(text, back, none));
  EXPECT_EQ(back["1"]->m_deviceName, "Caf\xef\xbf\xbd \xc3\xa9");
}

}  // namespace
}  // namespace telemetry
