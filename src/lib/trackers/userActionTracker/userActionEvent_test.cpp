#include "trackers/userActionTracker/userActionEvent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trackers/userActionTracker/userActionTracker.h"

namespace telemetry {
namespace {

using Texts = std::vector<quelt::PlatformString>;

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& property : list) {
    names.push_back(property.m_name);
  }
  return names;
}

const EventProperty& Find(const PropertyList& list, const std::string& name) {
  for (const auto& property : list) {
    if (property.m_name == name) {
      return property;
    }
  }
  throw std::runtime_error("no property " + name);
}

TEST(UserActionEventTest, TheCatalogueListsSevenEventsInOrder) {
  const auto& catalogue = UserActionTracker::s_eventsDesc;
  const std::vector<std::string> names = {"Logon",  "Logout",           "Lock",
                                          "Unlock", "user_gpo_summary", "user_gpo_cse_details",
                                          "user_gpo_details"};
  ASSERT_EQ(catalogue.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(catalogue[i].m_name, names[i]);
    EXPECT_EQ(catalogue[i].m_category, "user_actions");
    EXPECT_FALSE(catalogue[i].IsSnapshotEntity());
    EXPECT_EQ(catalogue[i].HasFlag(EventDescFlag::GroupPolicy), i >= 4);
    EXPECT_EQ(catalogue[i].GetVersionCount(PropertiesDescType::Api), 1u);
    EXPECT_EQ(catalogue[i].GetVersionCount(PropertiesDescType::Quorv), 1u);
  }
  // The group-policy events have nothing for client processes.
  EXPECT_TRUE(catalogue[4].m_tableSelector(PropertiesDescType::Api)[0].empty());
  EXPECT_EQ(Names(catalogue[4].m_tableSelector(PropertiesDescType::Quorv)[0]),
            (std::vector<std::string>{"domain", "user", "start_time", "end_time",
                                      "duration_millis", "preprocessing_duration_millis",
                                      "is_async_processing"}));
  EXPECT_EQ(Names(catalogue[5].m_tableSelector(PropertiesDescType::Quorv)[0]),
            (std::vector<std::string>{"domain", "user", "name", "start_time", "end_time",
                                      "duration_millis", "gpo_names", "result",
                                      "is_async_processing"}));
  EXPECT_EQ(Names(catalogue[6].m_tableSelector(PropertiesDescType::Quorv)[0]),
            (std::vector<std::string>{"domain", "user", "name", "duration_millis",
                                      "cse_names"}));
  const auto& async = Find(catalogue[4].m_tableSelector(PropertiesDescType::Quorv)[0],
                           "is_async_processing");
  EXPECT_TRUE(async.m_isBoolean);
  EXPECT_EQ(async.m_quorvFieldType, 15u);
  EXPECT_EQ(Find(catalogue[5].m_tableSelector(PropertiesDescType::Quorv)[0], "gpo_names")
                .m_quorvFieldType,
            21u);
}

TEST(UserActionEventTest, BothTablesListTheSamePropertiesWithTheirMarks) {
  struct Case {
    const char* event;
    const PropertyTable& api;
    const PropertyTable& quorv;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Logon", LogonData::s_apiPropertyDescs, LogonData::s_quorvPropertyDescs,
       {"event_status", "user", "domain", "result", "logon_type"}},
      {"Logout", LogoutData::s_apiPropertyDescs, LogoutData::s_quorvPropertyDescs,
       {"event_status", "user", "domain", "result", "session"}},
      {"Lock", LockData::s_apiPropertyDescs, LockData::s_quorvPropertyDescs,
       {"event_status", "user", "domain", "result", "session", "logon_type"}},
      {"Unlock", UnlockData::s_apiPropertyDescs, UnlockData::s_quorvPropertyDescs,
       {"event_status", "user", "domain", "result", "session", "logon_type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_EQ(c.api.size(), 1u);
    ASSERT_EQ(c.quorv.size(), 1u);
    EXPECT_EQ(Names(c.api[0]), c.names);
    EXPECT_EQ(Names(c.quorv[0]), c.names);
    for (const auto& property : c.api[0]) {
      EXPECT_FALSE(property.m_quorvFieldType) << property.m_name;
      EXPECT_FALSE(property.m_isBoolean) << property.m_name;
      EXPECT_EQ(property.m_isArithmetic, property.m_name == "session") << property.m_name;
    }
    for (const auto& property : c.quorv[0]) {
      EXPECT_EQ(property.m_quorvFieldType, 10u) << property.m_name;
      EXPECT_EQ(property.m_quorvIdentity, property.m_name == "event_status") << property.m_name;
      EXPECT_EQ(property.m_isArithmetic, property.m_name == "session") << property.m_name;
    }
  }
}

TEST(UserActionEventTest, TextsOfAFailedLogonAndOfAbsentValues) {
  LogonData logon;
  logon.SetEventStatus(EventStatus::Complete);
  logon.m_user = "alice";
  logon.m_result = EventResult::Failed;
  for (const PropertyList* table :
       {&logon.GetApiPropertiesDesc(1), &logon.GetQuorvPropertiesDesc(1)}) {
    EXPECT_EQ(Find(*table, "event_status").m_toString(logon), "complete");
    EXPECT_EQ(Find(*table, "user").m_toString(logon), "alice");
    EXPECT_EQ(Find(*table, "result").m_toString(logon), "failed");
    EXPECT_EQ(Find(*table, "result").m_hash(logon), 2u);
    EXPECT_EQ(Find(*table, "domain").m_toString(logon), "");
    EXPECT_EQ(Find(*table, "domain").m_toStringArray(logon), Texts{});
    EXPECT_EQ(Find(*table, "logon_type").m_toString(logon), "");
    EXPECT_EQ(Find(*table, "logon_type").m_toStringArray(logon), Texts{});
    EXPECT_EQ(Find(*table, "logon_type").m_hash(logon), 0u);
  }

  // A logon type, carried for the format: its name for clients, its number for the agent.
  UnlockData unlock;
  unlock.m_logonType = UseActionLogonType::CachedUnlock;
  unlock.m_session = 7;
  EXPECT_EQ(Find(unlock.GetApiPropertiesDesc(1), "logon_type").m_toString(unlock),
            "CachedUnlock");
  EXPECT_EQ(Find(unlock.GetQuorvPropertiesDesc(1), "logon_type").m_toString(unlock), "13");
  EXPECT_EQ(Find(unlock.GetQuorvPropertiesDesc(1), "logon_type").m_hash(unlock), 13u);
  EXPECT_EQ(Find(unlock.GetApiPropertiesDesc(1), "session").m_toString(unlock), "7");
  EXPECT_EQ(Find(unlock.GetApiPropertiesDesc(1), "session").m_hash(unlock), 7u);
}

TEST(UserActionEventTest, VersionsOutsideTheTablesThrow) {
  LockData lock;
  EXPECT_EQ(&lock.GetQuorvPropertiesDesc(1), &LockData::s_quorvPropertyDescs[0]);
  try {
    lock.GetQuorvPropertiesDesc(0);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Quorv event properties version out of range");
  }
  try {
    lock.GetApiPropertiesDesc(2);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "event properties version out of range");
  }
}

TEST(UserActionEventTest, LogonTypesFormatByNameOrNumber) {
  struct Case {
    UseActionLogonType type;
    const char* name;
    const char* number;
  };
  const Case cases[] = {
      {UseActionLogonType::System, "System", "0"},
      {UseActionLogonType::Interactive, "Interactive", "2"},
      {UseActionLogonType::Unlock, "Unlock", "7"},
      {UseActionLogonType::CachedUnlock, "CachedUnlock", "13"},
      // Outside the table: written as System is.
      {static_cast<UseActionLogonType>(6), "System", "0"},
      {static_cast<UseActionLogonType>(99), "System", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
    EXPECT_EQ(fmt::format("{:a}", c.type), c.name);
    EXPECT_EQ(fmt::format("{:n}", c.type), c.number);
  }
  try {
    (void)fmt::format(fmt::runtime("{:x}"), UseActionLogonType::CachedUnlock);
    ADD_FAILURE() << "no exception";
  } catch (const fmt::format_error& error) {
    EXPECT_STREQ(error.what(), "invalid format");
  }
}

}  // namespace
}  // namespace telemetry
