/*
 * Checks the defaults of the storage base class and the behaviour of the in-memory storage. Reads
 * and writes find keys without regard to case, while listing children compares exact bytes.
 * Further cases follow the change event, the source recorded in a value, and the lifetime of
 * storages. Everything runs on one thread, so an iterator must be finished or destroyed before the
 * same storage is written to.
 */
#include "config/memoryStorage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quelt::config {
namespace {

// A storage that overrides nothing.
class BareStorage : public Storage {
 public:
  // Makes the base class constructible for a test without overriding any operation, so each call
  // gets the base answer.
  BareStorage() : Storage("Bare", {}) {}
};

// Returns a set because the hash map yields children in no fixed order. The iterator is destroyed
// on return, which releases its read lock and lets the caller write again.
std::set<std::string> Children(Storage& storage, const Key& key) {
  std::set<std::string> keys;
  auto it = storage.Iterate(key);
  // An ASSERT macro returns without a value and so cannot be used in this function; the `if` below
  // guards the access instead.
  EXPECT_TRUE(it.has_value());
  if (it) {
    for (; !it->IsEnd(); ++*it) {
      keys.insert(it->GetKey().GetText());
    }
  }
  return keys;
}

TEST(StorageTest, BaseAnswersUnsupported) {
  BareStorage storage;
  const std::error_code unsupported = Error::UnsupportedStorageOperation;
  EXPECT_EQ(storage.Iterate(Key("a")).error(), unsupported);
  EXPECT_EQ(storage.ReadValue(Key("a")).error(), unsupported);
  EXPECT_EQ(storage.WriteValue(Key("a"), Value(1)).error(), unsupported);
  EXPECT_EQ(storage.ConnectStorageEvent([](StorageEvent) {}).error(), unsupported);
  EXPECT_EQ(storage.GetName(), "Bare");
}

TEST(MemoryStorageTest, ReadsKeysWithoutCase) {
  ValueMap values;
  values.emplace(Key("a/b"), Value(7));
  auto storage = CreateMemoryStorage(std::move(values));
  EXPECT_EQ(storage->GetName(), "MemoryStorage");
  auto read = storage->ReadValue(Key("A/B"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Value(7));
  EXPECT_EQ(storage->ReadValue(Key("a/c")).error(), Error::NotFound);
}

TEST(MemoryStorageTest, IteratesDirectChildrenWithCase) {
  ValueMap values;
  for (const char* key : {"a", "a/b", "a/c", "a/b/c", "x"}) {
    values.emplace(Key(key), Value(key));
  }
  auto storage = CreateMemoryStorage(std::move(values));
  EXPECT_EQ(Children(*storage, Key("a")), (std::set<std::string>{"a/b", "a/c"}));
  // The empty key is the parent of one-segment keys only, so "a/b" and deeper keys are left out.
  EXPECT_EQ(Children(*storage, Key("")), (std::set<std::string>{"a", "x"}));
  // ReadValue would find "a" under "A", but listing compares segments with case and finds nothing.
  EXPECT_EQ(Children(*storage, Key("A")), std::set<std::string>());
  EXPECT_EQ(Children(*storage, Key("a/c")), std::set<std::string>());

  auto it = storage->Iterate(Key("a/b"));
  ASSERT_TRUE(it.has_value());
  ASSERT_FALSE(it->IsEnd());
  EXPECT_EQ(it->GetKey().GetText(), "a/b/c");
  EXPECT_EQ(it->GetValue(), Value("a/b/c"));
  // "a/b/c" was the only child, so this step runs through the rest of the map and reaches the end.
  ++*it;
  EXPECT_TRUE(it->IsEnd());
  ++*it;  // advancing at the end does nothing
  EXPECT_TRUE(it->IsEnd());
}

TEST(MemoryStorageTest, WriteReplacesKeepsSpellingAndNotifiesOnce) {
  auto storage = CreateMemoryStorage({}, "Settings");
  std::vector<StorageEvent> events;
  auto connection = storage->ConnectStorageEvent([&](StorageEvent e) { events.push_back(e); });
  ASSERT_TRUE(connection.has_value());

  ASSERT_TRUE(storage->WriteValue(Key("Log/Level"), Value(1)).has_value());
  ASSERT_TRUE(storage->WriteValue(Key("log/level"), Value(2)).has_value());
  ASSERT_TRUE(storage->WriteValue(Key("log/level"), Value(2)).has_value());
  // Three writes give three events, although the last one stores an equal value. Handlers run on
  // the writing thread before WriteValue returns, so no waiting is needed.
  EXPECT_EQ(events, (std::vector<StorageEvent>(3, StorageEvent::Changed)));
  // The second write replaced only the value. Had it replaced the key too, the entry would be
  // "log/level" and "Log" would have no children.
  EXPECT_EQ(Children(*storage, Key("Log")), (std::set<std::string>{"Log/Level"}));
  EXPECT_EQ(*storage->ReadValue(Key("LOG/LEVEL")), Value(2));

  // After the reset the next write still succeeds, but the count stays at 3.
  connection->Reset();
  ASSERT_TRUE(storage->WriteValue(Key("x"), Value(3)).has_value());
  EXPECT_EQ(events.size(), 3u);
}

TEST(MemoryStorageTest, ReadOnlyRefusesWritesSilently) {
  ValueMap values;
  values.emplace(Key("k"), Value(1));
  auto storage = CreateMemoryStorage(std::move(values), "", StorageFlag::ReadOnly);
  int events = 0;
  auto connection = storage->ConnectStorageEvent([&](StorageEvent) { ++events; });
  // The flag is tested before the lock is taken or anything is stored, so neither the value nor
  // the event count changes.
  EXPECT_EQ(storage->WriteValue(Key("k"), Value(2)).error(), Error::ReadOnly);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(*storage->ReadValue(Key("k")), Value(1));
}

TEST(MemoryStorageTest, NamesItselfAsSourceOfWrittenValues) {
  auto origin = CreateMemoryStorage({}, "Origin");
  ASSERT_TRUE(origin->WriteValue(Key("v"), Value(1)).has_value());
  const Value fromOrigin = *origin->ReadValue(Key("v"));
  EXPECT_EQ(fromOrigin.GetSourceName(), "Origin");

  // Values given at creation keep their source; written ones carry the
  // storage written to.
  ValueMap values;
  // The map is moved in without rewriting its values, so this one still names "Origin" in the new
  // storage.
  values.emplace(Key("kept"), fromOrigin);
  values.emplace(Key("loaded"), Value(2));
  auto storage = CreateMemoryStorage(std::move(values), "Copy");
  EXPECT_EQ(storage->ReadValue(Key("kept"))->GetSourceName(), "Origin");
  EXPECT_EQ(storage->ReadValue(Key("loaded"))->GetSourceName(), "<unknown>");
  // WriteValue takes only the payload and attaches its own storage as source, which turns "Origin"
  // into "Copy".
  ASSERT_TRUE(storage->WriteValue(Key("kept"), fromOrigin).has_value());
  EXPECT_EQ(storage->ReadValue(Key("kept"))->GetSourceName(), "Copy");

  // The source does not keep its storage alive.
  origin.reset();
  // A value refers to its source weakly: the reset destroyed the storage, and the surviving value
  // can no longer name it.
  EXPECT_EQ(fromOrigin.GetSourceName(), "<unknown>");
}

TEST(MemoryStorageTest, IterationKeepsStorageAlive) {
  ValueMap values;
  values.emplace(Key("a/b"), Value(1));
  values.emplace(Key("a/c"), Value(2));
  auto storage = CreateMemoryStorage(std::move(values));
  auto it = storage->Iterate(Key("a"));
  ASSERT_TRUE(it.has_value());
  // Drops the test's only reference. The open iteration owns another, which keeps the map and the
  // lock it is using valid until both children are read.
  storage.reset();
  int seen = 0;
  for (; !it->IsEnd(); ++*it) {
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quelt::config
