/*
 * Takes one LossRun through two runs of losses and checks what Note, End, Running and Total
 * answer.
 */
#include "feeds/LossRun.h"

#include <gtest/gtest.h>

namespace platform::feeds {
namespace {

TEST(LossRun, ARunIsToldAtItsFirstLossAndCountedWhenItEnds) {
  LossRun run;
  EXPECT_FALSE(run.Running());
  EXPECT_EQ(run.End(), 0u);
  EXPECT_TRUE(run.Note());
  EXPECT_FALSE(run.Note());
  EXPECT_FALSE(run.Note());
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.End(), 3u);
  EXPECT_FALSE(run.Running());
  EXPECT_EQ(run.End(), 0u);
  EXPECT_TRUE(run.Note());  // the next run is told again
  EXPECT_EQ(run.End(), 1u);
  // 3 + 1: End clears the run's count but leaves the total.
  EXPECT_EQ(run.Total(), 4u);
}

}  // namespace
}  // namespace platform::feeds
