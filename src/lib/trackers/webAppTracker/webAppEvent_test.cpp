#include "trackers/webAppTracker/webAppEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "trackers/webAppTracker/webAppTracker.h"

namespace telemetry {
namespace {

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& property : list) {
    names.push_back(property.m_name);
  }
  return names;
}

TEST(WebAppEventTest, TheAnalyticsTablesCarryTheFieldsWithTheirMarks) {
  const auto& catalogue = WebAppTracker::s_eventsDesc;
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[0].m_name, "web_app_speed");
  EXPECT_EQ(catalogue[1].m_name, "web_app_error");
  for (const auto& desc : catalogue) {
    EXPECT_EQ(desc.m_category, "web_app_metrics");
    EXPECT_FALSE(desc.IsSnapshotEntity());
    EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Api), 1u);
    EXPECT_TRUE(desc.m_tableSelector(PropertiesDescType::Api)[0].empty());
  }
  const PropertyList& speed = WebAppMetricsSpeedData::s_quorvPropertyDescs.at(0);
  EXPECT_EQ(Names(speed),
            (std::vector<std::string>{
                "browser_name", "browser_version", "target_url_host", "target_url_relative",
                "extension_version", "total_load_duration", "redirect_duration", "dns_duration",
                "connect_duration", "tls_duration", "request_duration", "response_duration",
                "dom_processing_duration", "dom_content_load_duration", "load_duration",
                "unload_duration", "protocol", "transfer_bytes"}));
  for (size_t i = 0; i < speed.size(); ++i) {
    SCOPED_TRACE(speed[i].m_name);
    const uint32_t type = i >= 5 && i <= 15 ? 14 : i == 17 ? 11 : 10;
    EXPECT_EQ(speed[i].m_quorvFieldType, type);
    EXPECT_EQ(speed[i].m_quorvIdentity, i < 3);
    EXPECT_EQ(speed[i].m_isArithmetic, type != 10);
    EXPECT_FALSE(speed[i].m_isBoolean);
  }
  EXPECT_EQ(Names(WebAppMetricsErrorData::s_quorvPropertyDescs.at(0)),
            (std::vector<std::string>{"browser_name", "browser_version", "target_url_host",
                                      "target_url_relative", "extension_version", "error"}));
}

TEST(WebAppEventTest, TextsAndHashesOfDurationsAndAbsentValues) {
  WebAppMetricsSpeedData data;
  data.m_totalLoadDuration = 1234.5;
  data.m_redirectDuration = 0.0;
  data.m_dnsDuration = 0.1;
  const PropertyList& table = data.GetQuorvPropertiesDesc(1);
  auto find = [&](const std::string& name) -> const EventProperty& {
    for (const auto& property : table) {
      if (property.m_name == name) {
        return property;
      }
    }
    throw std::runtime_error(name);
  };
  EXPECT_EQ(find("total_load_duration").m_toString(data), "1234.5");
  EXPECT_EQ(find("dns_duration").m_toString(data), "0.1");
  EXPECT_EQ(find("redirect_duration").m_hash(data), 0u);
  EXPECT_NE(find("total_load_duration").m_hash(data), 0u);
  EXPECT_EQ(find("tls_duration").m_toString(data), "");
  EXPECT_TRUE(find("tls_duration").m_toStringArray(data).empty());
  EXPECT_EQ(find("transfer_bytes").m_hash(data), 0u);
  EXPECT_EQ(find("browser_name").m_toString(data), "Unknown");
  EXPECT_EQ(find("target_url_host").m_toString(data), "");
  EXPECT_THROW(data.GetQuorvPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(data.GetApiPropertiesDesc(0), std::out_of_range);
}

}  // namespace
}  // namespace telemetry
