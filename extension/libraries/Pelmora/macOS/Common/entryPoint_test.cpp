// The rules of the register/unregister pairs, with a fake source kind.
#include "Common/entryPoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/Logger.h"

namespace {

using Pelmora::entry::ConsoleUser;
using Pelmora::entry::Slot;

struct FakeSource {
  explicit FakeSource(int tag) : tag(tag) {}
  int tag;
  int starts = 0;
  int stops = 0;
  size_t namesAtStop = 0;
  std::mutex mutex;
  std::vector<ConsoleUser::Name> names;
  void onUserSwitched(const ConsoleUser::Name& name) {
    std::lock_guard lock(mutex);
    names.push_back(name);
  }
};

TEST(EntrySlot, FirstRegistrationStaysUntilCleared) {
  // Slots live as long as the process, like the C interface's own.
  static Slot<FakeSource> slot;
  int built = 0;
  auto fill = [&](int tag) {
    slot.fill([&] { ++built; return std::make_shared<FakeSource>(tag); },
              [](const std::shared_ptr<FakeSource>& source) {
                ++source->starts;
                return true;
              });
  };
  fill(1);
  fill(2);
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.get()->tag, 1);
  EXPECT_EQ(slot.get()->starts, 1);
  EXPECT_EQ(built, 1);

  std::shared_ptr<FakeSource> first = slot.get();
  slot.clear([](const std::shared_ptr<FakeSource>& source) { ++source->stops; });
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(first->stops, 1);
  slot.clear([](const std::shared_ptr<FakeSource>& source) { ++source->stops; });
  EXPECT_EQ(first->stops, 1);

  fill(3);
  EXPECT_EQ(slot.get()->tag, 3);
}

TEST(EntrySlot, AFailedConstructionKeepsNothingAndTheNextCallTriesAgain) {
  // Slots live as long as the process, like the C interface's own.
  static Slot<FakeSource> slot;
  bool started = false;
  auto start = [&](const std::shared_ptr<FakeSource>&) { return started = true; };
  slot.fill([] { return std::shared_ptr<FakeSource>(); }, start);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(started);
  slot.fill([] { return std::make_shared<FakeSource>(7); }, start);
  EXPECT_TRUE(started);
}

TEST(EntrySlot, ARefusedStartLeavesNothingBehindAndTheNextRegistrationStarts) {
  // Slots live as long as the process, like the C interface's own.
  static Slot<FakeSource> slot;
  std::weak_ptr<FakeSource> refused;
  slot.fill([] { return std::make_shared<FakeSource>(1); },
            [&](const std::shared_ptr<FakeSource>& source) {
              refused = source;
              ++source->starts;
              return false;
            });
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(refused.expired()) << "the refused source is released";

  slot.fill([] { return std::make_shared<FakeSource>(2); },
            [](const std::shared_ptr<FakeSource>& source) {
              ++source->starts;
              return true;
            });
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.get()->tag, 2);
  EXPECT_EQ(slot.get()->starts, 1);
  // Nothing of the refusal is left for the clear to stop either.
  int stops = 0;
  slot.clear([&](const std::shared_ptr<FakeSource>& source) { stops += source->tag; });
  EXPECT_EQ(stops, 2);
}

TEST(EntrySlot, TheSourceIsInTheSlotWhenItStartsAndOutOfItWhenItStops) {
  // Slots live as long as the process, like the C interface's own.
  static Slot<FakeSource> slot;
  slot.fill([] { return std::make_shared<FakeSource>(1); },
            [&](const std::shared_ptr<FakeSource>& source) {
              EXPECT_EQ(slot.get(), source);
              return true;
            });
  slot.clear([&](const std::shared_ptr<FakeSource>&) { EXPECT_EQ(slot.get(), nullptr); });
}

TEST(EntryConsoleUser, ReceiversGetTheCurrentNameAtOnceAndEveryChangeUntilDetached) {
  ConsoleUser::switchTo(std::nullopt);
  auto source = std::make_shared<FakeSource>(1);
  int key = 0;
  ConsoleUser::attach(&key, [source](const ConsoleUser::Name& name) {
    source->onUserSwitched(name);
  });
  ConsoleUser::switchTo(std::string("ann"));
  ConsoleUser::switchTo(std::string(""));
  ConsoleUser::detach(&key);
  ConsoleUser::switchTo(std::string("bob"));

  EXPECT_THAT(source->names,
              ::testing::ElementsAre(std::nullopt, std::string("ann"), std::string("")));
  EXPECT_EQ(ConsoleUser::current(), std::string("bob"));
  // A receiver attached later starts from the name kept.
  auto later = std::make_shared<FakeSource>(2);
  ConsoleUser::attach(&key, [later](const ConsoleUser::Name& name) {
    later->onUserSwitched(name);
  });
  ConsoleUser::detach(&key);
  EXPECT_THAT(later->names, ::testing::ElementsAre(std::string("bob")));
  EXPECT_EQ(source.use_count(), 1);
}

TEST(EntryCacheFolder, RefusesNullEmptyAndIllFormedFolders) {
  EXPECT_EQ(Pelmora::entry::cacheFolder("/var/cache/x", "f"), std::string("/var/cache/x"));
  EXPECT_EQ(Pelmora::entry::cacheFolder(nullptr, "f"), std::nullopt);
  EXPECT_EQ(Pelmora::entry::cacheFolder("", "f"), std::nullopt);
  EXPECT_EQ(Pelmora::entry::cacheFolder("/tmp/\xFF", "f"), std::nullopt);
}

// A console-user change that races with registrations and unregistrations of a receiving kind
// never reaches a source after it was detached, and each source sees the names in order.
TEST(EntryConsoleUserConcurrency, ChangesRaceRegistrationsSafely) {
  ConsoleUser::switchTo(std::string("0"));
  // Slots live as long as the process, like the C interface's own.
  static Slot<FakeSource> slot;
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<FakeSource>> stopped;
  std::thread switcher([&] {
    for (int i = 0; !done.load(); ++i) {
      ConsoleUser::switchTo(std::to_string(i));
    }
  });
  for (int round = 0; round < 300; ++round) {
    slot.fill([&] { return std::make_shared<FakeSource>(round); },
              [&](const std::shared_ptr<FakeSource>& source) {
                ConsoleUser::attach(&slot, [source](const ConsoleUser::Name& name) {
                  source->onUserSwitched(name);
                });
                ++source->starts;
                return true;
              });
    slot.clear([&](const std::shared_ptr<FakeSource>& source) {
      ConsoleUser::detach(&slot);
      std::lock_guard lock(source->mutex);
      ++source->stops;
      source->namesAtStop = source->names.size();
      stopped.push_back(source);
    });
  }
  done = true;
  switcher.join();
  for (const auto& source : stopped) {
    std::lock_guard lock(source->mutex);
    ASSERT_FALSE(source->names.empty());
    EXPECT_EQ(source->names.size(), source->namesAtStop);
    int previous = -1;
    for (const auto& name : source->names) {
      const int value = name ? std::stoi(*name) : -1;
      EXPECT_GE(value, previous);
      previous = value;
    }
  }
}

}  // namespace
