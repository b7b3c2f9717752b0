// The reports' waiting periods and the merging of later changes into a waiting report.
#include "NetworkEvents/netEventNotification.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace Pelmora;
using namespace std::chrono_literals;

constexpr int64_t kAdded = 1;
constexpr int64_t kRemoved = 2;
constexpr int64_t kConnection = 4;
constexpr int64_t kProperty = 8;
constexpr int64_t kRefresh = 16;
constexpr int64_t kStats = 32;

const NotifTime kStart{std::chrono::hours(5)};

double SecondsAfterStart(NotifTime point) {
  return std::chrono::duration<double>(point - kStart).count();
}

TEST(NetNotifTypeFlag, OnlyTheSevenRawValuesConstructAKind) {
  for (int64_t raw : {0, 1, 2, 4, 8, 16, 32}) {
    EXPECT_EQ(netNotifTypeFlagFrom(raw), static_cast<NetNotifTypeFlag>(raw)) << raw;
  }
  for (int64_t raw : {3, 5, 48, 64, -1}) {
    EXPECT_FALSE(netNotifTypeFlagFrom(raw)) << raw;
  }
}

TEST(NetEventNotification, DelaysAndMerges) {
  NetEventNotification::setDelays(30, 5);
  struct Case {
    const char* what;
    int64_t created;
    std::chrono::seconds mergedAfter;  // since creation
    int64_t merged;                    // 0: no merge
    double startAfter;                 // seconds after creation, once merged
    double dueAfter;
  };
  const Case cases[] = {
      {"statistics only", kStats, 0s, 0, 0, 5},
      {"refresh and statistics", kRefresh | kStats, 0s, 0, 0, 30},
      {"a connection change", kConnection | kRefresh, 0s, 0, 0, 30},
      {"statistics into a connection change", kConnection, 10s, kStats, 0, 30},
      {"a connection change into statistics", kStats, 3s, kConnection, 3, 33},
      {"a property change into a connection change", kConnection | kRefresh, 10s, kProperty, 10,
       40},
      {"a property change it already has", kProperty, 10s, kProperty, 0, 30},
      {"a refresh into a property change", kProperty, 10s, kRefresh, 0, 30},
      {"a refresh into statistics: the longer delay from the old start", kStats, 2s, kRefresh, 0,
       30},
      {"an addition into a removal", kRemoved, 4s, kAdded, 4, 34},
      {"no bit at all", 0, 0s, 0, 0, 5},
  };
  for (const Case& c : cases) {
    NetEventNotification report("en0", c.created, kStart);
    if (c.merged != 0) {
      report.AddFlags(c.merged, kStart + c.mergedAfter);
    }
    EXPECT_EQ(report.flags, c.created | c.merged) << c.what;
    EXPECT_DOUBLE_EQ(SecondsAfterStart(report.delayStart), c.startAfter) << c.what;
    EXPECT_DOUBLE_EQ(SecondsAfterStart(report.due), c.dueAfter) << c.what;
  }
}

TEST(NetEventNotification, APropertyChangeMergedTwiceRestartsOnlyOnce) {
  NetEventNotification::setDelays(30, 5);
  NetEventNotification report("en0", kStats, kStart);
  report.AddFlags(kProperty, kStart + 1s);
  report.AddFlags(kProperty, kStart + 2s);
  EXPECT_DOUBLE_EQ(SecondsAfterStart(report.due), 31);
  // The delays set later apply to the next computation.
  NetEventNotification::setDelays(0.3, 0.1);
  report.AddFlags(kConnection, kStart + 3s);
  EXPECT_DOUBLE_EQ(SecondsAfterStart(report.due), 3.3);
}

}  // namespace
