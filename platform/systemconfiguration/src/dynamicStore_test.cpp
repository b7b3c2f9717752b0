/*
 * Checks the console user and computer name calls against seat records written to a temporary
 * directory and against values given through the control functions. The fixture resets the
 * process-wide settings around each test, so no test sees another's values.
 */
#include <SystemConfiguration/SystemConfiguration.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "systemconfiguration/Control.h"
#include "testSupport/testRoot.h"

namespace {

namespace control = platform::systemconfiguration::control;

// Consumes the reference it is given, so a copy call can be passed in directly without leaking.
// Null becomes "<null>", which lets one string comparison cover both outcomes.
std::string TakeText(CFStringRef text) {
  if (text == nullptr) {
    return "<null>";
  }
  std::string result = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  CFRelease(text);
  return result;
}

class DynamicStore : public ::testing::Test {
 protected:
  void SetUp() override { control::Reset(); }
  void TearDown() override { control::Reset(); }
};

TEST_F(DynamicStore, ConsoleUserFromTheSeatRecord) {
  telemetry::testing::TestRoot root;
  const std::string seat = root.Path() + "/seat0";
  control::SetSeatFile(seat);
  SCDynamicStoreRef store = SCDynamicStoreCreate(nullptr, CFSTR("test"), nullptr, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(CFGetTypeID(store), SCDynamicStoreGetTypeID());

  struct Case {
    const char* name;
    std::string record;
    std::string user;
  };
  const Case cases[] = {
      {"no record", "", "<null>"},
      {"root active", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=0\n", "root"},
      {"nobody active", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", "<null>"},
      {"unknown id", "ACTIVE_UID=3999999\n", "<null>"},
      {"malformed id", "ACTIVE_UID=12x\n", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty record stands for a missing file, not for an empty one.
    if (c.record.empty()) {
      ::unlink(seat.c_str());
    } else {
      telemetry::testing::WriteFile(seat, c.record);
    }
    // Starting from 77 shows that the call really wrote root's ids, because a variable starting at
    // 0 would pass regardless.
    uid_t uid = 77;
    gid_t gid = 77;
    EXPECT_EQ(TakeText(SCDynamicStoreCopyConsoleUser(store, &uid, &gid)), c.user);
    if (c.user == "root") {
      EXPECT_EQ(uid, 0u);
      EXPECT_EQ(gid, 0u);
    }
  }
  CFRelease(store);
}

TEST_F(DynamicStore, ConsoleUserGivenThroughControl) {
  control::SetConsoleUser("loginwindow");
  // A null store is accepted, and so are null id pointers.
  EXPECT_EQ(TakeText(SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr)), "loginwindow");
  control::SetConsoleUser("");
  EXPECT_EQ(TakeText(SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr)), "<null>");
  control::SetConsoleUser("root");
  uid_t uid = 5;
  EXPECT_EQ(TakeText(SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr)), "root");
  EXPECT_EQ(uid, 0u);
}

TEST_F(DynamicStore, ComputerNameIsTheHostNameUnlessGiven) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  CFStringEncoding encoding = 0;
  EXPECT_EQ(TakeText(SCDynamicStoreCopyComputerName(nullptr, &encoding)), host);
  EXPECT_EQ(encoding, kCFStringEncodingUTF8);
  // The non-ASCII letter takes two bytes in UTF-8, so this also checks that the encoding survives
  // the round trip.
  control::SetComputerName("Büro-Mac");
  EXPECT_EQ(TakeText(SCDynamicStoreCopyComputerName(nullptr, nullptr)), "Büro-Mac");
  control::SetComputerName("");
  EXPECT_EQ(TakeText(SCDynamicStoreCopyComputerName(nullptr, nullptr)), "<null>");
}

}  // namespace
