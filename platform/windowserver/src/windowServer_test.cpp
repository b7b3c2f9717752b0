// The window-server stand-in: which processes have serial numbers, what the private calls
// answer for them, and the calls' absence.
#include <ApplicationServices/ApplicationServices.h>
#include <gtest/gtest.h>
#include <windowserver/Control.h>
#include <windowserver/PrivateCalls.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace control = platform::windowserver::control;

class WindowServerTest : public ::testing::Test {
 protected:
  void TearDown() override { control::Reset(); }

  static bool Unresponsive(pid_t pid) {
    ProcessSerialNumber psn{};
    if (GetProcessForPID(pid, &psn) != noErr) {
      return false;
    }
    return CGSEventIsAppUnresponsive(CGSMainConnectionID(), &psn);
  }
};

TEST_F(WindowServerTest, OnlyApplicationsHaveSerialNumbersAndOnlyTheirsAreAsked) {
  control::SetApplication(100);
  control::SetApplication(200, true);
  ProcessSerialNumber untouched{7, 7};
  EXPECT_EQ(GetProcessForPID(300, &untouched), procNotFound);
  EXPECT_EQ(untouched.highLongOfPSN, 7u);
  EXPECT_EQ(untouched.lowLongOfPSN, 7u);
  EXPECT_EQ(GetProcessForPID(100, nullptr), paramErr);

  ProcessSerialNumber first{}, second{};
  ASSERT_EQ(GetProcessForPID(100, &first), noErr);
  ASSERT_EQ(GetProcessForPID(200, &second), noErr);
  EXPECT_NE(first.lowLongOfPSN, second.lowLongOfPSN);
  EXPECT_FALSE(first.highLongOfPSN == 0 && first.lowLongOfPSN == 0);
  EXPECT_FALSE(Unresponsive(100));
  EXPECT_TRUE(Unresponsive(200));
  EXPECT_FALSE(Unresponsive(300));

  // Another connection, or no serial number, is never answered.
  EXPECT_FALSE(CGSEventIsAppUnresponsive(CGSMainConnectionID() + 1, &second));
  EXPECT_FALSE(CGSEventIsAppUnresponsive(CGSMainConnectionID(), nullptr));
  EXPECT_EQ(CGSMainConnectionID(), CGSMainConnectionID());
  EXPECT_NE(CGSMainConnectionID(), 0);

  // Setting again changes the answer only; the serial number stays.
  control::SetApplication(200, false);
  ProcessSerialNumber again{};
  ASSERT_EQ(GetProcessForPID(200, &again), noErr);
  EXPECT_EQ(again.lowLongOfPSN, second.lowLongOfPSN);
  EXPECT_FALSE(Unresponsive(200));
  EXPECT_EQ(control::ApplicationCount(), 2u);
}

TEST_F(WindowServerTest, AnApplicationThatStopsBeingOneLosesItsSerialNumber) {
  control::SetApplication(100, true);
  ProcessSerialNumber old{};
  ASSERT_EQ(GetProcessForPID(100, &old), noErr);
  EXPECT_TRUE(control::RemoveApplication(100));
  EXPECT_FALSE(control::RemoveApplication(100));
  EXPECT_EQ(GetProcessForPID(100, &old), procNotFound);
  EXPECT_FALSE(CGSEventIsAppUnresponsive(CGSMainConnectionID(), &old));

  control::SetApplication(100, true);
  ProcessSerialNumber renewed{};
  ASSERT_EQ(GetProcessForPID(100, &renewed), noErr);
  EXPECT_NE(renewed.lowLongOfPSN, old.lowLongOfPSN);
  EXPECT_FALSE(CGSEventIsAppUnresponsive(CGSMainConnectionID(), &old));
  EXPECT_TRUE(CGSEventIsAppUnresponsive(CGSMainConnectionID(), &renewed));
}

TEST_F(WindowServerTest, ThePrivateCallsCanBeTakenAwayAndGivenBack) {
  EXPECT_EQ(CGSWeakMainConnectionID(), &CGSMainConnectionID);
  EXPECT_EQ(CGSWeakEventIsAppUnresponsive(), &CGSEventIsAppUnresponsive);
  control::SetPrivateCallsPresent(false);
  EXPECT_EQ(CGSWeakMainConnectionID(), nullptr);
  EXPECT_EQ(CGSWeakEventIsAppUnresponsive(), nullptr);
  control::Reset();
  EXPECT_NE(CGSWeakEventIsAppUnresponsive(), nullptr);
}

TEST_F(WindowServerTest, QueriesWhileTheStateChangesSeeEitherStateOfAnApplication) {
  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  std::atomic<size_t> unresponsive{0};
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!done.load()) {
        for (pid_t pid = 1; pid <= 50; ++pid) {
          unresponsive += Unresponsive(pid) ? 1 : 0;
        }
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    const pid_t pid = 1 + round % 50;
    control::SetApplication(pid, round % 3 == 0);
    if (round % 7 == 0) {
      control::RemoveApplication(pid);
    }
  }
  done = true;
  for (auto& asker : askers) {
    asker.join();
  }
  EXPECT_LE(control::ApplicationCount(), 50u);
}

}  // namespace
