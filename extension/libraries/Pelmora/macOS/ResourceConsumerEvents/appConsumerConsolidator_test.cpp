// Processes rolled up into applications: the process tree, its exempt entries, parents missing
// or naming themselves, duplicates, and the merge by user and package.
#include "ResourceConsumerEvents/appConsumerConsolidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ResourceConsumerEvents/consumerTestSupport.h"
#include "ResourceConsumerEvents/processTree.h"

namespace {

using Pelmora::AppConsumerConsolidator;
using Pelmora::AppConsumers;
using Pelmora::ProcessTree;
using Pelmora::testing::Consumer;
using Pelmora::testing::Sums;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct Item {
  int64_t pid, ppid;
  const char* path;
  double cpu;  // one interval with this CPU percent; < 0: no attributes
  const char* user = "alice";
};

AppConsumers Consumers(const std::vector<Item>& items) {
  AppConsumers consumers;
  for (const Item& item : items) {
    std::optional<Pelmora::AggregatedAttributes> sums;
    if (item.cpu >= 0) {
      sums = Sums(item.cpu, 0, 0);
    }
    consumers.push_back(Consumer(item.pid, item.ppid, item.path, sums, 1, item.user));
  }
  return consumers;
}

// "<pid> <package> cpu=<sum> apps=<count>", or "<pid> <package> bare" without attributes.
std::vector<std::string> Summary(const AppConsumers& consumers) {
  std::vector<std::string> lines;
  for (const auto& consumer : consumers) {
    std::string line = std::to_string(consumer->pid()) + " " + consumer->packageName();
    if (const auto& sums = consumer->aggregatedAttributes()) {
      char numbers[64];
      std::snprintf(numbers, sizeof(numbers), " cpu=%g apps=%llu", sums->cpuPercent,
                    static_cast<unsigned long long>(sums->appsCount));
      line += numbers;
    } else {
      line += " bare";
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(AppConsumerConsolidation, RollsProcessesUpIntoTheirApplications) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"launchd keeps only its own usage; its child absorbs its grandchild",
       {{1, 0, "/sbin/launchd", 1}, {100, 1, "/bin/a", 2}, {101, 100, "/bin/b", 3}},
       {"1 launchd cpu=1 apps=1", "100 a cpu=5 apps=2"}},
      {"the kernel and launchd absorb nothing of each other",
       {{0, 0, "kernel_task", 1}, {1, 0, "/sbin/launchd", 2}},
       {"0 kernel_task cpu=1 apps=1", "1 launchd cpu=2 apps=1"}},
      {"a process whose parent is not listed absorbs its descendants",
       {{500, 400, "/bin/shell", 1}, {501, 500, "/bin/job", 2}, {502, 501, "/bin/task", 4}},
       {"500 shell cpu=7 apps=3"}},
      {"the later of two items with one pid is used",
       {{1, 0, "/sbin/launchd", 0}, {7, 1, "/bin/old", 1}, {7, 1, "/bin/new", 2}},
       {"1 launchd cpu=0 apps=1", "7 new cpu=2 apps=1"}},
      {"an application started twice is one consumer with both subtrees",
       {{1, 0, "/sbin/launchd", 0},
        {20, 1, "/Applications/Foo.app/Contents/MacOS/Foo", 1},
        {21, 20, "/Applications/Foo.app/Contents/XPCServices/H.xpc/H", 2},
        {30, 1, "/Applications/Foo.app/Contents/MacOS/Foo", 4}},
       {"1 launchd cpu=0 apps=1", "20 Foo.app cpu=7 apps=3"}},
      {"one package of two users stays two consumers",
       {{1, 0, "/sbin/launchd", 0}, {20, 1, "/bin/zsh", 1, "alice"}, {30, 1, "/bin/zsh", 2, "bob"}},
       {"1 launchd cpu=0 apps=1", "20 zsh cpu=1 apps=1", "30 zsh cpu=2 apps=1"}},
      {"children without attributes add nothing; a bare parent gains their sums",
       {{1, 0, "/sbin/launchd", -1}, {40, 1, "/bin/p", -1}, {41, 40, "/bin/c", 3},
        {42, 40, "/bin/d", -1}},
       {"1 launchd bare", "40 p cpu=3 apps=1"}},
      {"a process id -1 is never reported",
       {{-1, 1, "/bin/ghost", 5}, {1, 0, "/sbin/launchd", 0}},
       {"1 launchd cpu=0 apps=1"}},
      // Repaired: a process that is its own parent, or a cycle of parents after process ids
      // were reused, used to drop out of the tree altogether.
      {"a process that is its own parent stands at the top",
       {{1, 0, "/sbin/launchd", 0}, {60, 60, "/bin/self", 1}, {61, 60, "/bin/kid", 2}},
       {"1 launchd cpu=0 apps=1", "60 self cpu=3 apps=2"}},
      {"a cycle of parents puts each of its processes at the top",
       {{70, 71, "/bin/x", 1}, {71, 70, "/bin/y", 2}, {72, 71, "/bin/z", 4}},
       {"70 x cpu=1 apps=1", "71 y cpu=6 apps=2"}},
  };
  const AppConsumerConsolidator consolidator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AppConsumers input = Consumers(c.items);
    UnifiedLogCapture log;
    const AppConsumers result = consolidator.consolidate(input);
    EXPECT_THAT(Summary(result), UnorderedElementsAreArray(c.expected));
    EXPECT_THAT(log.lines(), IsEmpty());
    // What was passed in is as it was.
    EXPECT_EQ(Summary(input), Summary(Consumers(c.items)));
    for (const auto& consumer : result) {
      EXPECT_EQ(std::count(input.begin(), input.end(), consumer), 0);
    }
  }
}

TEST(AppConsumerConsolidation, AnEmptyListLogsBothFailuresAndIsReturned) {
  UnifiedLogCapture log;
  EXPECT_THAT(AppConsumerConsolidator().consolidate({}), IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre("error: Internal error. ProcessTree creation failed. No top level "
                          "processes found.",
                          "error: Could not create process tree. App consumer consolidation "
                          "failed."));
}

TEST(ProcessTreeShape, OnlyTheRootAndTheExemptEntriesKeepChildren) {
  const AppConsumers consumers =
      Consumers({{0, 0, "kernel_task", 0}, {1, 0, "/sbin/launchd", 0}, {10, 1, "/bin/a", 0},
                 {11, 10, "/bin/b", 0}, {12, 11, "/bin/c", 0}, {20, 1, "/bin/d", 0}});
  const std::unique_ptr<ProcessTree> tree =
      ProcessTree::build({consumers.begin(), consumers.end()});
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->canRollUpChildren());
  tree->rollUp();
  std::map<int64_t, size_t> children;
  std::vector<int64_t> order;
  for (const ProcessTree* node : tree->flatten()) {
    order.push_back(node->representedObject()->pid());
    children[node->representedObject()->pid()] = node->children().size();
  }
  // Breadth first: the kernel, launchd under it, launchd's children.
  EXPECT_THAT(order, ElementsAre(0, 1, 10, 20));
  EXPECT_EQ(children[0], 1u);
  EXPECT_EQ(children[1], 2u);
  EXPECT_EQ(children[10], 0u);
  EXPECT_EQ(children[20], 0u);
}

}  // namespace
