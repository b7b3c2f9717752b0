#include "macos/utils/userUtils.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <vector>

namespace telemetry::macos {
namespace {

TEST(UserUtils, LocalUsersArePeoplesAccountsOnly) {
  struct Case {
    std::uint32_t uid;
    bool local;
  };
  const Case cases[] = {{0, false},    {1, false},     {999, false}, {1000, true},
                        {1001, true},  {60000, true},  {60001, false}, {65534, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::IsLocalUserId(c.uid), c.local) << c.uid;
  }
}

TEST(UserUtils, FullNameIsTheFirstCommentField) {
  EXPECT_EQ(detail::FullNameFromGecos("Ada Lovelace,Room 1,555,,"), "Ada Lovelace");
  EXPECT_EQ(detail::FullNameFromGecos("Grace Hopper"), "Grace Hopper");
  EXPECT_EQ(detail::FullNameFromGecos(",,,"), "");
  EXPECT_EQ(detail::FullNameFromGecos(""), "");
  EXPECT_EQ(detail::FullNameFromGecos(nullptr), "");
}

TEST(UserUtils, ListHoldsOnlyFullNames) {
  UserUtils utils;
  for (const auto& name : utils.ListConsoleUsers()) {
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find(','), std::string::npos) << name;
  }
}

TEST(UserUtils, LocalUserNamesAreTheAccountNamesOfPeoplesAccounts) {
  // The database's own walk, beside the one under test.
  std::vector<quelt::PlatformString> expected;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (detail::IsLocalUserId(entry->pw_uid) && entry->pw_name != nullptr &&
        entry->pw_name[0] != '\0') {
      expected.emplace_back(entry->pw_name);
    }
  }
  ::endpwent();
  UserUtils utils;
  const std::vector<quelt::PlatformString> names = utils.ListLocalUserNames();
  EXPECT_EQ(names, expected);
  for (const auto& name : names) {
    ASSERT_TRUE(utils.GetUserID(name).has_value()) << name;
    EXPECT_TRUE(detail::IsLocalUserId(*utils.GetUserID(name))) << name;
  }
}

TEST(UserUtils, NamesAndIdsComeFromThePasswordDatabase) {
  UserUtils utils;
  EXPECT_EQ(utils.GetUserName(0), "root");
  EXPECT_EQ(utils.GetUserID("root").value(), 0u);
  EXPECT_EQ(utils.GetUserID("no-such-account-here").error(), TlmStatus::Unexpected);
  EXPECT_EQ(utils.GetUserName(4000000000u), "");
}

}  // namespace
}  // namespace telemetry::macos
