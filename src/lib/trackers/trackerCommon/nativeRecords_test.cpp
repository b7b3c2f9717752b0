#include "trackers/trackerCommon/nativeRecords.h"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

TEST(NativeRecords, MillisecondsBecomeExactMicrosecondsAndHugeTimesTheLatest) {
  EXPECT_EQ(TimePointFromMilliseconds(0).time_since_epoch().count(), 0);
  EXPECT_EQ(TimePointFromMilliseconds(1710000000123).time_since_epoch().count(), 1710000000123000);
  // No overflow: the count stays the largest whole millisecond a time point holds.
  EXPECT_EQ(TimePointFromMilliseconds(UINT64_MAX).time_since_epoch().count(),
            INT64_MAX / 1000 * 1000);
}

TEST(NativeRecords, ANullTextReadsAsEmpty) {
  EXPECT_EQ(RecordText(nullptr), "");
  EXPECT_EQ(RecordText("com.example"), "com.example");
}

}  // namespace
}  // namespace telemetry
