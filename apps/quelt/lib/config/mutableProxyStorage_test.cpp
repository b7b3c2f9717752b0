#include "config/mutableProxyStorage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/memoryStorage.h"

namespace quelt::config {
namespace {

std::shared_ptr<MemoryStorage> StorageWith(const char* key, Value value, StorageFlags flags = {}) {
  ValueMap values;
  values.emplace(Key(key), std::move(value));
  return CreateMemoryStorage(std::move(values), "", flags);
}

// A storage that refuses event connections but answers reads.
class SilentStorage : public Storage {
 public:
  SilentStorage() : Storage("Silent", {}) {}
  expected<Value, std::error_code> ReadValue(const Key&) override { return Value(9); }
};

TEST(MutableProxyStorageTest, EmptyProxyAnswersNotFound) {
  auto proxy = std::make_shared<MutableProxyStorage>();
  EXPECT_EQ(proxy->GetName(), "MutableProxyStorage");
  EXPECT_EQ(proxy->Iterate(Key("")).error(), Error::NotFound);
  EXPECT_EQ(proxy->ReadValue(Key("a")).error(), Error::NotFound);
  EXPECT_EQ(proxy->WriteValue(Key("a"), Value(1)).error(), Error::NotFound);
  EXPECT_TRUE(proxy->ConnectStorageEvent([](StorageEvent) {}).has_value());
}

TEST(MutableProxyStorageTest, ForwardsOperationsAndErrors) {
  auto inner = StorageWith("a/b", Value(1));
  auto proxy = std::make_shared<MutableProxyStorage>(inner, "Proxy");
  EXPECT_EQ(proxy->GetName(), "Proxy");
  EXPECT_EQ(*proxy->ReadValue(Key("A/b")), Value(1));
  EXPECT_EQ(proxy->ReadValue(Key("zz")).error(), Error::NotFound);
  ASSERT_TRUE(proxy->WriteValue(Key("a/c"), Value(2)).has_value());
  EXPECT_EQ(*inner->ReadValue(Key("a/c")), Value(2));
  auto it = proxy->Iterate(Key("a"));
  ASSERT_TRUE(it.has_value());
  int children = 0;
  for (; !it->IsEnd(); ++*it) {
    ++children;
  }
  EXPECT_EQ(children, 2);

  // The proxy's own flags are not consulted; the inner storage decides.
  auto readOnly =
      std::make_shared<MutableProxyStorage>(StorageWith("k", Value(1), StorageFlag::ReadOnly));
  EXPECT_EQ(readOnly->WriteValue(Key("k"), Value(2)).error(), Error::ReadOnly);
  auto writable =
      std::make_shared<MutableProxyStorage>(StorageWith("k", Value(1)), "", StorageFlag::ReadOnly);
  EXPECT_TRUE(writable->WriteValue(Key("k"), Value(2)).has_value());
}

TEST(MutableProxyStorageTest, ReportsEveryChangeAndOnlyCurrentInnerEvents) {
  auto first = CreateMemoryStorage();
  auto second = CreateMemoryStorage();
  auto proxy = std::make_shared<MutableProxyStorage>(first);
  std::vector<StorageEvent> events;
  auto connection = proxy->ConnectStorageEvent([&](StorageEvent e) { events.push_back(e); });
  ASSERT_TRUE(connection.has_value());

  ASSERT_TRUE(first->WriteValue(Key("x"), Value(1)).has_value());
  EXPECT_EQ(events.size(), 1u);

  proxy->ChangeStorage(second);
  EXPECT_EQ(events.size(), 2u);
  ASSERT_TRUE(first->WriteValue(Key("x"), Value(2)).has_value());  // replaced: not forwarded
  EXPECT_EQ(events.size(), 2u);
  ASSERT_TRUE(second->WriteValue(Key("x"), Value(3)).has_value());
  EXPECT_EQ(events.size(), 3u);

  proxy->ChangeStorage(second);  // the same storage again
  proxy->ChangeStorage(nullptr);
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(proxy->ReadValue(Key("x")).error(), Error::NotFound);
  for (StorageEvent e : events) {
    EXPECT_EQ(e, StorageEvent::Changed);
  }

  // An inner storage that refuses event connections is still used.
  proxy->ChangeStorage(std::make_shared<SilentStorage>());
  EXPECT_EQ(events.size(), 6u);
  EXPECT_EQ(*proxy->ReadValue(Key("any")), Value(9));
}

TEST(MutableProxyStorageTest, ForwardsEventValuesUnchanged) {
  // An inner storage that emits a Lost event on demand.
  class LosingStorage : public Storage {
   public:
    LosingStorage() : Storage("Losing", {}) {}
    expected<SignalConnection, std::error_code> ConnectStorageEvent(
        StorageEventHandler handler) override {
      return m_signal.Connect(std::move(handler));
    }
    void Lose() { m_signal.Emit(StorageEvent::Lost); }

   private:
    Signal<StorageEvent> m_signal;
  };
  auto inner = std::make_shared<LosingStorage>();
  auto proxy = std::make_shared<MutableProxyStorage>(inner);
  std::vector<StorageEvent> events;
  auto connection = proxy->ConnectStorageEvent([&](StorageEvent e) { events.push_back(e); });
  inner->Lose();
  EXPECT_EQ(events, std::vector<StorageEvent>{StorageEvent::Lost});
}

TEST(MutableProxyStorageTest, IterationSurvivesReplacement) {
  auto proxy = std::make_shared<MutableProxyStorage>(StorageWith("a/b", Value(1)));
  auto it = proxy->Iterate(Key("a"));
  ASSERT_TRUE(it.has_value());
  // The proxy held the only other reference to the storage being iterated.
  proxy->ChangeStorage(StorageWith("a/c", Value(2)));
  ASSERT_FALSE(it->IsEnd());
  EXPECT_EQ(it->GetKey().GetText(), "a/b");
  EXPECT_EQ(it->GetValue(), Value(1));
  ++*it;
  EXPECT_TRUE(it->IsEnd());
}

TEST(MutableProxyStorageTest, HandlerMayReplaceFromInsideAForwardedEvent) {
  auto inner = CreateMemoryStorage();
  auto proxy = std::make_shared<MutableProxyStorage>(inner);
  auto next = StorageWith("k", Value(5));
  int calls = 0;
  auto connection = proxy->ConnectStorageEvent([&](StorageEvent) {
    if (++calls == 1) {
      proxy->ChangeStorage(next);  // disconnects the handler that is calling us
    }
  });
  ASSERT_TRUE(inner->WriteValue(Key("x"), Value(1)).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*proxy->ReadValue(Key("k")), Value(5));
}

}  // namespace
}  // namespace quelt::config
