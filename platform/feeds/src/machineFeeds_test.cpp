#include "feeds/MachineFeeds.h"

#include <gtest/gtest.h>

namespace platform::feeds {
namespace {

TEST(MachineFeeds, TheSwitchNamesTheFeedsOrFollowsTheRoot) {
  struct Case {
    const char* switchValue;
    const char* root;
    bool procOn;
  } cases[] = {
      {nullptr, nullptr, true},          // a real run
      {nullptr, "", true},               // an empty root relocates nothing
      {nullptr, "/tmp/t", false},        // a test: the control interface alone
      {"proc", "/tmp/t", true},
      {" btmp , proc ", "/tmp/t", true},
      {"all", "/tmp/t", true},
      {"btmp", "/tmp/t", false},
      {"procs,pro", nullptr, false},     // whole names only
      {"", nullptr, false},              // set but empty: none, even in a real run
      {"none", nullptr, false},
      {",,", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(On("proc", c.switchValue, c.root), c.procOn)
        << (c.switchValue ? c.switchValue : "<unset>") << " / " << (c.root ? c.root : "<unset>");
  }
  EXPECT_FALSE(On("", "a,,b", nullptr));
}

}  // namespace
}  // namespace platform::feeds
