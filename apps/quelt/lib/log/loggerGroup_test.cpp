/*
 * Drives logger groups through their public calls and reads the outcome back from the member
 * loggers: their levels, sinks and membership counts. Most tests hand loggers, storages and sinks
 * to CreateLoggerGroup, change something through the group or a storage, and check the loggers
 * straight afterwards; no waiting is needed because a storage event reloads the group on the
 * thread that caused it. The last tests cover GroupMember, JoinGroup and LeaveGroup, which tie a
 * logger's membership to a component without throwing. Tests create their own loggers, since a
 * logger still held by one group is refused by the next.
 */
#include "log/loggerGroup.h"
#include "log/groupMember.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "config/mutableProxyStorage.h"
#include "config/testStorage.h"

namespace quelt::log {
namespace {

using config::Key;
using config::Value;

// Counts deliveries, so a test can tell a sink held once from one held twice.
class CountingSink : public Sink {
 public:
  void Log(const Message&) override { ++m_count; }
  int Count() const { return m_count; }

 private:
  // Atomic, so Log needs no lock even when loggers on several threads share the sink.
  std::atomic<int> m_count{0};
};

// Builds a logger or group storage from key and value pairs. An empty list gives a storage without
// keys, so loggers fall back to the default level until a test writes a value.
std::shared_ptr<config::MemoryStorage> Levels(
    std::initializer_list<std::pair<const char*, Value>> entries) {
  config::ValueMap values;
  for (const auto& [key, value] : entries) {
    values.emplace(Key(key), value);
  }
  return config::CreateMemoryStorage(std::move(values), "loggers.ini");
}

TEST(LoggerGroupTest, ReadsLevelTextsWithoutCase) {
  const struct {
    const char* name;
    Value stored;
    Level expected;
  } cases[] = {
      {"audit", Value("AUDIT"), Level::Audit},
      {"panic", Value("Panic"), Level::Panic},
      {"fatal", Value("FATAL"), Level::Panic},
      {"error", Value("error"), Level::Error},
      {"warn", Value("wArN"), Level::Warn},
      {"warning", Value("Warning"), Level::Warn},
      {"info", Value("INFO"), Level::Info},
      {"information", Value("Information"), Level::Info},
      {"debug", Value("debug"), Level::Debug},
      {"trace", Value("Trace"), Level::Trace},
      {"verbose", Value("Verbose"), Level::Trace},
      // No level: the default (2) applies.
      {"blank", Value(" debug"), Level::Error},
      {"unknown", Value("loud"), Level::Error},
      {"disabled", Value("disabled"), Level::Error},
      {"number", Value(5), Level::Error},
      {"missing", Value(), Level::Error},
  };
  config::ValueMap values;
  std::vector<std::shared_ptr<Logger>> loggers;
  for (const auto& c : cases) {
    // A none value stands for a key left out of the storage, so the "missing" row tests an absent
    // key and not a stored empty value.
    if (!c.stored.IsNone()) {
      // Key and logger name come from the same text, so each logger finds the entry of its own
      // row.
      values.emplace(Key(std::string("comp/") + c.name), c.stored);
    }
    loggers.push_back(CreateLogger(std::string("comp/") + c.name));
  }
  // Passes a copy of the vector, because the loop below still needs the loggers. No reload has to
  // follow: the logger keys are read while the loggers are added.
  auto group = CreateLoggerGroup(Level::Error, nullptr,
                                 config::CreateMemoryStorage(std::move(values)), loggers);
  for (std::size_t i = 0; i < loggers.size(); ++i) {
    EXPECT_EQ(loggers[i]->GetLevel(), cases[i].expected) << cases[i].name;
  }
}

TEST(LoggerGroupTest, CombinesForcedMaximumAndDefaultLevels) {
  auto chatty = CreateLogger("Chatty");
  auto quiet = CreateLogger("Quiet");
  // Only "Chatty" has a key; "Quiet" shows what happens to a member that follows the default.
  auto group = CreateLoggerGroup(Level::Error, nullptr, Levels({{"Chatty", Value("Trace")}}),
                                 {chatty, quiet});
  EXPECT_EQ(chatty->GetLevel(), Level::Trace);
  EXPECT_EQ(quiet->GetLevel(), Level::Error);

  // The maximum only lowers levels: Chatty goes from Trace to Warn, while Quiet at Error is
  // already below the cap and stays.
  group->SetMaxLogLevel(Level::Warn);
  EXPECT_EQ(chatty->GetLevel(), Level::Warn);
  EXPECT_EQ(quiet->GetLevel(), Level::Error);

  // The maximum does not cap the forced level.
  group->SetForcedLogLevel(Level::Trace);
  EXPECT_EQ(chatty->GetLevel(), Level::Trace);
  EXPECT_EQ(quiet->GetLevel(), Level::Trace);
  EXPECT_EQ(group->GetForcedLogLevel(), Level::Trace);

  // Clearing the forced level brings the cap back into force. The default Debug is stored whole
  // and capped only when a member's level is computed, so Quiet shows Warn now and Debug as soon
  // as the maximum is cleared.
  group->SetForcedLogLevel(std::nullopt);
  group->SetDefaultLogLevel(Level::Debug);
  EXPECT_EQ(quiet->GetLevel(), Level::Warn);
  group->SetMaxLogLevel(std::nullopt);
  EXPECT_EQ(quiet->GetLevel(), Level::Debug);
  EXPECT_EQ(chatty->GetLevel(), Level::Trace);
  EXPECT_EQ(group->GetMaxLogLevel(), std::nullopt);
}

TEST(LoggerGroupTest, StorageChangeReachesLoggersAtOnce) {
  auto levels = Levels({});
  auto logger = CreateLogger("telemetry::App");
  auto group = CreateLoggerGroup(Level::Info, nullptr, levels, {logger});
  EXPECT_EQ(logger->GetLevel(), Level::Info);
  // Stops the test if the write fails, as the level check after it would then say nothing about
  // the event.
  ASSERT_TRUE(levels->WriteValue(Key("telemetry::App"), Value("debug")).has_value());
  EXPECT_EQ(logger->GetLevel(), Level::Debug);
  // The key differs from the logger's name in case only and still sets its level, so keys are
  // matched without regard to case.
  ASSERT_TRUE(levels->WriteValue(Key("TELEMETRY::APP"), Value("error")).has_value());
  EXPECT_EQ(logger->GetLevel(), Level::Error);
}

TEST(LoggerGroupTest, FollowsAReloadedFile) {
  // A file storage is a proxy whose content is swapped at each reload.
  auto file = std::make_shared<config::MutableProxyStorage>(Levels({{"A", Value("trace")}}));
  auto logger = CreateLogger("A");
  // One storage serves both roles, so a single swap can change the default level and the logger's
  // own level together.
  auto group = CreateLoggerGroup(Level::Info, file, file, {logger});
  EXPECT_EQ(logger->GetLevel(), Level::Trace);
  // The new content has no key "A", so the logger loses its Trace and takes the default, which has
  // itself moved from Info to Warn.
  file->ChangeStorage(Levels({{"DefaultLogLevel", Value("warn")}}));
  EXPECT_EQ(logger->GetLevel(), Level::Warn);
  EXPECT_EQ(group->GetDefaultLogLevel(), Level::Warn);
  file->ChangeStorage(nullptr);  // the file is gone: the last default stays
  EXPECT_EQ(logger->GetLevel(), Level::Warn);
}

TEST(LoggerGroupTest, DefaultLogLevelKeyWinsOverTheSetter) {
  auto settings = std::make_shared<config::testing::TestStorage>();
  settings->Set(Key("DefaultLogLevel"), Value("debug"));
  auto logger = CreateLogger("x");
  auto group = CreateLoggerGroup(Level::Error, settings, nullptr, {logger});
  // Not read before the first reload.
  EXPECT_EQ(logger->GetLevel(), Level::Error);
  EXPECT_EQ(group->GetDefaultLogLevel(), Level::Error);

  // The setter stores Error, but its own reload then reads "debug" from the key and replaces it,
  // so the value passed in is not what the getter returns.
  group->SetDefaultLogLevel(Level::Error);
  EXPECT_EQ(group->GetDefaultLogLevel(), Level::Debug);
  EXPECT_EQ(logger->GetLevel(), Level::Debug);

  // Once the key is gone the last value read stays.
  settings->Erase(Key("DefaultLogLevel"));
  // Reports the change, which makes the group read the storage again.
  settings->Emit();
  EXPECT_EQ(group->GetDefaultLogLevel(), Level::Debug);
  settings->Set(Key("DefaultLogLevel"), Value(3));  // not text: no level
  settings->Emit();
  EXPECT_EQ(logger->GetLevel(), Level::Debug);
  // The key now holds a number, which gives no level, so nothing replaces the setter's value
  // during its reload and Warn stays.
  group->SetDefaultLogLevel(Level::Warn);
  EXPECT_EQ(logger->GetLevel(), Level::Warn);
}

TEST(LoggerGroupTest, ReadsAStorageThatGivesNoEvents) {
  // Overrides nothing but ReadValue and answers "trace" for whatever key is asked, so the logger's
  // level can come only from a direct read.
  class Silent : public config::Storage {
   public:
    Silent() : Storage("Silent", {}) {}
    expected<Value, std::error_code> ReadValue(const Key&) override { return Value("trace"); }
  };
  auto logger = CreateLogger("x");
  auto group = CreateLoggerGroup(Level::Info, nullptr, std::make_shared<Silent>(), {logger});
  EXPECT_EQ(logger->GetLevel(), Level::Trace);
  // Detaching reloads as well: without the storage the logger has no key of its own and drops from
  // Trace to the default Info.
  group->SetLoggerConfigStorage(nullptr);
  EXPECT_EQ(logger->GetLevel(), Level::Info);
  EXPECT_EQ(group->GetLoggerConfigStorage(), nullptr);
}

TEST(LoggerGroupTest, MembersGetAndLoseTheGroupsSinks) {
  auto sink = std::make_shared<CountingSink>();
  auto own = std::make_shared<CountingSink>();
  // The logger brings a sink of its own, to show that leaving the group takes away the group's
  // sinks and no others.
  auto logger = CreateLogger("member", {own});
  auto group = CreateLoggerGroup(Level::Info, nullptr, nullptr, {}, {sink});

  group->AddLogger(logger);
  group->AddLogger(logger);  // only raises the count
  EXPECT_EQ(logger->GroupMembershipCount().load(), 2u);
  EXPECT_EQ(group->GetLoggers().size(), 1u);
  // Its own sink and the group's; the second AddLogger did not add another.
  EXPECT_EQ(logger->GetSinks().size(), 2u);

  // Takes the count from 2 to 1, so the logger is still a member and keeps the sinks. The next
  // removal reaches 0 and ends the membership.
  group->RemoveLogger(logger);
  EXPECT_TRUE(group->HasLogger(logger));
  EXPECT_EQ(logger->GetSinks().size(), 2u);
  group->RemoveLogger(logger);
  EXPECT_FALSE(group->HasLogger(logger));
  EXPECT_EQ(logger->GetSinks(), std::vector<std::shared_ptr<Sink>>{own});
  EXPECT_EQ(logger->GroupMembershipCount().load(), 0u);
}

TEST(LoggerGroupTest, SinkAddedTwiceIsHeldOnce) {
  auto sink = std::make_shared<CountingSink>();
  auto logger = CreateLogger("x");
  auto group = CreateLoggerGroup(Level::Info, nullptr, nullptr, {logger}, {sink, sink});
  EXPECT_EQ(group->GetSinks().size(), 1u);
  group->AddSink(sink);
  EXPECT_EQ(group->GetSinks().size(), 1u);
  // The group's list alone would not show a sink added twice to the logger; a count of 2 here
  // would.
  logger->Info(QUELT_SOURCE_LOCATION, "once");
  EXPECT_EQ(sink->Count(), 1);

  auto second = std::make_shared<CountingSink>();
  group->AddSink(second);
  auto late = CreateLogger("late");
  // A logger that joins late gets the sinks the group holds by then, here both of them.
  group->AddLogger(late);
  EXPECT_EQ(late->GetSinks().size(), 2u);
  // Must reach the early member and the late one alike.
  group->RemoveSink(sink);
  EXPECT_EQ(group->GetSinks(), std::vector<std::shared_ptr<Sink>>{second});
  EXPECT_EQ(logger->GetSinks(), std::vector<std::shared_ptr<Sink>>{second});
  EXPECT_EQ(late->GetSinks(), std::vector<std::shared_ptr<Sink>>{second});
}

TEST(LoggerGroupTest, RefusesLoggersOfOtherGroups) {
  auto logger = CreateLogger("x");
  auto first = CreateLoggerGroup(Level::Trace, nullptr, nullptr, {logger});
  auto second = CreateLoggerGroup(Level::Error);
  // Caught by hand, since EXPECT_THROW would check the type but not the text. FAIL covers the case
  // where nothing is thrown.
  try {
    second->AddLogger(logger);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "AddLogger called with a logger which is member of another group");
  }
  // The refused AddLogger must leave the count at 1. A count left at 2 would keep the logger tied
  // to a group even after its real owner let it go.
  EXPECT_EQ(logger->GroupMembershipCount().load(), 1u);
  EXPECT_FALSE(second->HasLogger(logger));
  try {
    second->RemoveLogger(logger);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "RemoveLogger called with a logger which is not a member of group");
  }

  // Removed, it keeps its last level and may join another group.
  first->RemoveLogger(logger);
  EXPECT_EQ(logger->GetLevel(), Level::Trace);
  // Joining computes the level afresh, so the Trace kept from the first group gives way to the
  // second group's default.
  second->AddLogger(logger);
  EXPECT_EQ(logger->GetLevel(), Level::Error);
}

TEST(LoggerGroupTest, FailedCreationGivesMembershipsBack) {
  auto taken = CreateLogger("taken");
  auto owner = CreateLoggerGroup(Level::Info, nullptr, nullptr, {taken});
  auto free = CreateLogger("free");
  // Loggers are added in order, so "free" is already a member when "taken" throws. That membership
  // has to be undone, from 1 back to 0, or "free" could not join another group. The count of
  // "taken" belongs to its owner and stays 1.
  EXPECT_THROW(CreateLoggerGroup(Level::Info, nullptr, nullptr, {free, taken}), std::logic_error);
  EXPECT_EQ(free->GroupMembershipCount().load(), 0u);
  EXPECT_EQ(taken->GroupMembershipCount().load(), 1u);
}

TEST(LoggerGroupTest, DestructionRemovesEveryMember) {
  auto sink = std::make_shared<CountingSink>();
  auto a = CreateLogger("a");
  auto b = CreateLogger("b");
  auto levels = Levels({});
  {
    // Logger "b" is listed twice and so has a count of 2; the destructor has to undo both
    // additions, not just one for each logger.
    auto group = CreateLoggerGroup(Level::Debug, levels, levels, {a, b, b}, {sink});
    EXPECT_EQ(a->GetLevel(), Level::Debug);
  }
  EXPECT_EQ(a->GroupMembershipCount().load(), 0u);
  EXPECT_EQ(b->GroupMembershipCount().load(), 0u);
  EXPECT_TRUE(a->GetSinks().empty());
  EXPECT_TRUE(b->GetSinks().empty());
  // The storage no longer reaches the group.
  ASSERT_TRUE(levels->WriteValue(Key("a"), Value("trace")).has_value());
  // Leaving a group does not reset the level, so Debug remains. Trace would mean the destroyed
  // group's handler was still connected.
  EXPECT_EQ(a->GetLevel(), Level::Debug);
}

TEST(LoggerGroupTest, ListsMembersByName) {
  auto group = CreateLoggerGroup(Level::Info, nullptr, nullptr,
                                 {CreateLogger("b"), CreateLogger("B"), CreateLogger("a")});
  std::vector<std::string> names;
  for (const auto& logger : group->GetLoggers()) {
    names.push_back(logger->GetName());
  }
  // Names are ordered by character code, with case: 'B' (66) comes before 'a' (97) and 'b' (98).
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(LoggerGroupDeathTest, NullLoggerStopsTheProcess) {
  auto group = CreateLoggerGroup(Level::Info);
  // EXPECT_DEATH runs the call in a child process and matches its error output, so an exception
  // would not satisfy it.
  EXPECT_DEATH(group->AddLogger(nullptr), "logger must not be nullptr");
}

TEST(GroupMemberTest, BelongsToTheGroupWhileItLives) {
  auto sink = std::make_shared<CountingSink>();
  auto group = CreateLoggerGroup(Level::Info, {}, {}, {}, {sink});
  std::shared_ptr<Logger> logger;
  {
    // Both members use the same name but get separate loggers. The group keys its members by name
    // in a multimap, so the two can stand side by side.
    GroupMember first("component", group);
    GroupMember second("component", group);
    // Keeps the logger alive beyond its GroupMember, so the test can see that it has left the
    // group.
    logger = first.Get();
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_TRUE(group->HasLogger(first.Get()));
    EXPECT_TRUE(group->HasLogger(second.Get()));
    logger->Info({}, "counted");
    EXPECT_EQ(sink->Count(), 1);
  }
  EXPECT_FALSE(group->HasLogger(logger));
  // The logger still works, but the group's sink was taken from it when it left.
  logger->Info({}, "not counted");
  EXPECT_EQ(sink->Count(), 1);
  // Without a group the member still makes a logger with the given name.
  GroupMember alone("component", nullptr);
  EXPECT_EQ(alone.Get()->GetName(), "component");
}

TEST(GroupMemberTest, ASharedLoggerJoinsAndLeavesWithoutThrowing) {
  auto logger = CreateLogger("shared");
  auto group = CreateLoggerGroup(Level::Info);
  auto other = CreateLoggerGroup(Level::Error);

  // Two instances of one component join with the same logger and leave again, one at a time.
  JoinGroup(group, logger);
  // Each join counts, so the logger stays in the group until the second leave.
  JoinGroup(group, logger);
  EXPECT_EQ(logger->GroupMembershipCount().load(), 2u);
  LeaveGroup(group, logger);
  EXPECT_TRUE(group->HasLogger(logger));
  LeaveGroup(group, logger);
  EXPECT_FALSE(group->HasLogger(logger));
  // A third leave, and a leave of a group it never joined, do nothing.
  LeaveGroup(group, logger);
  LeaveGroup(other, logger);
  EXPECT_EQ(logger->GroupMembershipCount().load(), 0u);

  // A logger of another group stays there; an empty group is passed over.
  JoinGroup(other, logger);
  // AddLogger would throw here; JoinGroup returns normally and leaves the logger with its first
  // group, at that group's level.
  JoinGroup(group, logger);
  EXPECT_TRUE(other->HasLogger(logger));
  EXPECT_FALSE(group->HasLogger(logger));
  EXPECT_EQ(logger->GetLevel(), Level::Error);
  JoinGroup(nullptr, logger);
  LeaveGroup(nullptr, logger);
  EXPECT_EQ(logger->GroupMembershipCount().load(), 1u);
}

}  // namespace
}  // namespace quelt::log
