#include <gtest/gtest.h>

#include "macos/utils/userUtils.h"
#include "systemconfiguration/Control.h"

namespace telemetry::macos {
namespace {

TEST(UserUtilsConsole, ConsoleOwnerByAccountName) {
  namespace control = platform::systemconfiguration::control;
  struct Case {
    const char* reported;
    const char* name;
  };
  const Case cases[] = {
      {"root", "root"},
      {"loginwindow", ""},
      {"", ""},
      {"LoginWindow", "LoginWindow"},
  };
  UserUtils utils;
  for (const Case& c : cases) {
    control::SetConsoleUser(std::string(c.reported));
    EXPECT_EQ(utils.ConsoleUserName(), c.name) << c.reported;
  }
  control::Reset();
}

}  // namespace
}  // namespace telemetry::macos
