/*
 * Pins down what a device_hardware event shows to its readers, by turning the analytics rows into
 * a name-to-text map and comparing whole maps. The full form is checked against a hand-written
 * map, the deletion form against the id alone, and a form built on an earlier one against a form
 * built without it. Receiver supplies the starting record of the full-form tests, and each test
 * alters its own copy, so the order of the tests does not matter. The last test checks the version
 * numbering of the tables and the tracker's event descriptor.
 */
#include "trackers/hwDeviceTracker/hwDeviceData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

// Every analytics property as its text, "<none>" for one without a value.
std::map<std::string, std::string> Texts(const EventData& data) {
  std::map<std::string, std::string> texts;
  for (const EventProperty& property : data.GetQuorvPropertiesDesc(1)) {
    texts[property.m_name] = property.m_hasValue(data) ? std::string(property.m_toString(data))
                                                       : std::string("<none>");
  }
  return texts;
}

// A present USB interface record.
HWDevice Receiver() {
  // Fields not set here keep HWDevice's defaults, and the tests lean on them: no problem, present,
  // and neither a driver date nor a problem description.
  HWDevice device;
  device.m_deviceId = "3723539184596723487";
  device.m_deviceInstanceId = "05ac-8290-0100-03-00";
  device.m_busType = "USB";
  device.m_deviceName = "USB Receiver-HID (Human Interface Device)";
  device.m_deviceType = "HID (Human Interface Device)";
  device.m_manufacturer = "Apple Inc.";
  return device;
}

TEST(HWDeviceData, TheFullFormDescribesTheRecord) {
  HWDevice device = Receiver();
  device.m_problemCode = 12;
  device.m_isPresent = false;
  // 1700000000 s after the epoch is 2023-11-14 22:13:20 UTC; the extra 250 ms must appear as
  // .250000, so the fraction is written in microseconds.
  device.m_lastRemovalTime = TlmTimePoint(1700000000s + 250ms);
  const HWDeviceData data(device);
  EXPECT_EQ(data.GetEntityState(), EntityActiveState::Active);
  const std::map<std::string, std::string> expected = {
      {"hardware_id", "3723539184596723487"},
      {"platform_device_id", "05ac-8290-0100-03-00"},
      {"bus_type", "USB"},
      {"hardware_name", "USB Receiver-HID (Human Interface Device)"},
      {"hardware_type", "HID (Human Interface Device)"},
      {"hardware_manufacturer", "Apple Inc."},
      {"driver_provider", ""},
      {"driver_version", ""},
      // Not known: left out, as the cache file leaves it out.
      {"driver_published_date", "<none>"},
      {"has_problem", "false"},
      {"problem_code", "12"},
      {"problem_description", "<none>"},
      {"last_removal_time", "2023-11-14 22:13:20.250000"},
      {"is_present", "false"},
  };
  EXPECT_EQ(Texts(data), expected);

  device.m_driverPublishedDate = TlmTimePoint(1600000000s);
  device.m_problemDesc = "stalled";
  device.m_activeState = EntityActiveState::Inactive;
  const HWDeviceData dated(device);
  EXPECT_EQ(Texts(dated)["driver_published_date"], "2020-09-13 12:26:40.000000");
  EXPECT_EQ(Texts(dated)["problem_description"], "stalled");
  EXPECT_EQ(dated.GetEntityState(), EntityActiveState::Inactive);
  EXPECT_EQ(dated.GetKeyType(1, PropertiesDescType::Quorv), EventKeyType::Text);
  EXPECT_EQ(dated.GetKey(1, PropertiesDescType::Api), EventKey(quelt::PlatformString("3723539184596723487")));
}

TEST(HWDeviceData, TheDeletionFormCarriesTheIdAlone) {
  const HWDeviceData data(quelt::PlatformString("42"));
  EXPECT_EQ(data.GetEntityState(), EntityActiveState::Inactive);
  EXPECT_EQ(data.GetKey(1, PropertiesDescType::Quorv), EventKey(quelt::PlatformString("42")));
  for (const auto& [name, text] : Texts(data)) {
    EXPECT_EQ(text, name == "hardware_id" ? "42" : name == "platform_device_id" ? "" : "<none>")
        << name;
  }
}

TEST(HWDeviceData, AnEarlierFullFormLendsItsValuesOnlyWhileItDescribesTheRecord) {
  HWDevice device = Receiver();
  const HWDeviceData earlier(device);
  EXPECT_TRUE(earlier.Describes(device));

  // The same record: the values are shared, the entity state is the record's own.
  device.m_activeState = EntityActiveState::Inactive;
  const HWDeviceData same(device, &earlier);
  EXPECT_EQ(Texts(same), Texts(earlier));
  EXPECT_EQ(same.GetEntityState(), EntityActiveState::Inactive);
  // Not strictly later: two objects made back to back can get the same clock reading.
  EXPECT_GE(same.GetTriggerTime(), earlier.GetTriggerTime());
  // Put back so that the cases below start from the record `earlier` was made from.
  device.m_activeState = EntityActiveState::Active;

  // Any reported field that changed: the values are the record's.
  const struct {
    const char* property;
    void (*change)(HWDevice&);
  } changes[] = {
      {"hardware_id", [](HWDevice& d) { d.m_deviceId = "1"; }},
      {"platform_device_id", [](HWDevice& d) { d.m_deviceInstanceId = "05ac-8290-0100-03-01"; }},
      {"bus_type", [](HWDevice& d) { d.m_busType = "PCI"; }},
      {"hardware_name", [](HWDevice& d) { d.m_deviceName = "Other"; }},
      {"hardware_type", [](HWDevice& d) { d.m_deviceType = "Audio"; }},
      {"hardware_manufacturer", [](HWDevice& d) { d.m_manufacturer = "Other Inc."; }},
      {"driver_provider", [](HWDevice& d) { d.m_driverProvider = "Vendor"; }},
      {"driver_version", [](HWDevice& d) { d.m_driverVersion = "2.1"; }},
      {"driver_published_date",
       [](HWDevice& d) { d.m_driverPublishedDate = TlmTimePoint(1600000000s); }},
      {"has_problem", [](HWDevice& d) { d.m_hasProblem = true; }},
      {"problem_code", [](HWDevice& d) { d.m_problemCode = 3; }},
      {"problem_description", [](HWDevice& d) { d.m_problemDesc = "stalled"; }},
      {"last_removal_time", [](HWDevice& d) { d.m_lastRemovalTime = TlmTimePoint(1700000000s); }},
      {"is_present", [](HWDevice& d) { d.m_isPresent = false; }},
  };
  for (const auto& c : changes) {
    // A fresh copy per case keeps the changes from adding up.
    HWDevice changed = device;
    c.change(changed);
    EXPECT_FALSE(earlier.Describes(changed)) << c.property;
    const HWDeviceData data(changed, &earlier);
    // Comparing with a form made without `earlier` shows that no old value slipped through; the
    // check after it proves that the named row really changed, for example bus_type from "USB" to
    // "PCI".
    EXPECT_EQ(Texts(data), Texts(HWDeviceData(changed))) << c.property;
    EXPECT_NE(Texts(data)[c.property], Texts(earlier)[c.property]) << c.property;
  }
}

TEST(HWDeviceData, TablesHaveOneVersionEach) {
  const HWDeviceData data(quelt::PlatformString("1"));
  EXPECT_EQ(data.GetApiPropertyDescsCount(), 1u);
  EXPECT_TRUE(data.GetApiPropertiesDesc(1).empty());
  EXPECT_EQ(data.GetQuorvPropertiesDesc(1).size(), 14u);
  // Versions count from 1, so with a single version 2 lies past the end and 0 before the start.
  EXPECT_THROW(data.GetApiPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(data.GetQuorvPropertiesDesc(0), std::out_of_range);
  // The descriptor must report the same single version per table as the data object does.
  const EventDescriptor& desc = HWDeviceTracker::s_eventsDesc.at(0);
  EXPECT_EQ(desc.m_name, "device_hardware");
  EXPECT_EQ(desc.m_category, "device_hardware");
  EXPECT_TRUE(desc.IsSnapshotEntity());
  EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Api), 1u);
  EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Quorv), 1u);
  // The identity row of the analytics table is the device id.
  const EventProperty& id = data.GetQuorvPropertiesDesc(1).front();
  EXPECT_EQ(id.m_quorvIdentity, true);
  EXPECT_EQ(id.m_quorvFieldType, 10u);
}

}  // namespace
}  // namespace telemetry
