#include "config/storageWatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "config/optionStorage.h"
#include "config/testStorage.h"

namespace quelt::config {
namespace {

using Changes = std::vector<std::pair<std::string, Value>>;

class StorageWatcherTest : public ::testing::Test {
 protected:
  void Watch(std::shared_ptr<Storage> storage, std::vector<Key> keys) {
    m_watcher = CreateStorageWatcher(std::move(storage), std::move(keys));
    auto connected = m_watcher->ConnectWatchEvent([this](const WatchedValues& changes) {
      Changes copy;
      for (const auto& [key, value] : changes) {
        copy.emplace_back(key.GetText(), value);
      }
      m_emissions.push_back(std::move(copy));
    });
    ASSERT_TRUE(connected.has_value());
    m_connection = std::move(*connected);
  }

  std::shared_ptr<testing::TestStorage> m_storage = std::make_shared<testing::TestStorage>();
  std::shared_ptr<StorageWatcher> m_watcher;
  SignalConnection m_connection;
  std::vector<Changes> m_emissions;
};

TEST_F(StorageWatcherTest, ReportsChangedKeysOnly) {
  m_storage->Set(Key("A"), Value(1));
  Watch(m_storage, {Key("A"), Key("B")});
  EXPECT_TRUE(m_emissions.empty());  // nothing is read at creation

  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 1u);
  EXPECT_EQ(m_emissions[0], (Changes{{"A", Value(1)}}));

  m_storage->Emit();  // no change: no emission
  EXPECT_EQ(m_emissions.size(), 1u);

  m_storage->Set(Key("B"), Value("b"));
  m_storage->Emit(StorageEvent::Lost);  // every event causes a full check
  ASSERT_EQ(m_emissions.size(), 2u);
  EXPECT_EQ(m_emissions[1], (Changes{{"B", Value("b")}}));

  m_storage->Erase(Key("A"));
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 3u);
  EXPECT_EQ(m_emissions[2], (Changes{{"A", Value()}}));

  m_storage->Emit();
  EXPECT_EQ(m_emissions.size(), 3u);
}

TEST_F(StorageWatcherTest, ReportsChangesOfOneCheckTogetherInKeyOrder) {
  Watch(m_storage, {Key("z"), Key("a"), Key("m")});
  m_storage->Set(Key("a"), Value(1));
  m_storage->Set(Key("z"), Value(2));
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 1u);
  EXPECT_EQ(m_emissions[0], (Changes{{"z", Value(2)}, {"a", Value(1)}}));
}

TEST_F(StorageWatcherTest, ComparesPayloadsNotSources) {
  Watch(m_storage, {Key("k")});
  m_storage->Set(Key("k"), Value(5));
  m_storage->Emit();
  m_storage->Set(Key("k"), Value(Value(5).GetPayload(), {}));  // same payload, no source
  m_storage->Emit();
  EXPECT_EQ(m_emissions.size(), 1u);
  m_storage->Set(Key("k"), Value("5"));  // another alternative
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 2u);
  EXPECT_EQ(m_emissions[1], (Changes{{"k", Value("5")}}));
  m_storage->Set(Key("k"), Value());  // a stored None looks like a missing key
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 3u);
  EXPECT_EQ(m_emissions[2], (Changes{{"k", Value()}}));
}

TEST_F(StorageWatcherTest, ReadsKeysAsTheStorageResolvesThem) {
  auto memory = CreateMemoryStorage({}, "Settings");
  Watch(memory, {Key("a/b")});
  ASSERT_TRUE(memory->WriteValue(Key("A/B"), Value(3)).has_value());
  ASSERT_EQ(m_emissions.size(), 1u);
  EXPECT_EQ(m_emissions[0][0].first, "a/b");
  EXPECT_EQ(m_emissions[0][0].second, Value(3));
  EXPECT_EQ(m_emissions[0][0].second.GetSourceName(), "Settings");
}

TEST_F(StorageWatcherTest, WatchesAnOptionStorage) {
  constexpr options::DeclareOption<int> kLevel{"Log/Level", 4, 0, 6};
  auto options = CreateOptionStorage(m_storage, "LogOptions");
  options->Define(kLevel);
  Watch(options, {Key(kLevel.key)});
  m_storage->Set(Key("Log/Level"), Value(std::int64_t{9}));
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 1u);
  EXPECT_EQ(m_emissions[0], (Changes{{"Log/Level", Value(6)}}));
  // The default counts as a value: losing the key reports the default.
  m_storage->Erase(Key("Log/Level"));
  m_storage->Emit();
  ASSERT_EQ(m_emissions.size(), 2u);
  EXPECT_EQ(m_emissions[1], (Changes{{"Log/Level", Value(4)}}));
}

TEST_F(StorageWatcherTest, StaysSilentWithoutEvents) {
  class Silent : public Storage {
   public:
    Silent() : Storage("Silent", {}) {}
  };
  Watch(std::make_shared<Silent>(), {Key("k")});
  m_watcher->UnderlyingStorageEvent(StorageEvent::Changed);  // reads fail: nothing to report
  EXPECT_TRUE(m_emissions.empty());
}

TEST_F(StorageWatcherTest, HandlerMayReadTheStorage) {
  m_storage->Set(Key("k"), Value(1));
  m_watcher = CreateStorageWatcher(m_storage, {Key("k")});
  std::vector<Value> reads;
  auto connection = m_watcher->ConnectWatchEvent(
      [&](const WatchedValues&) { reads.push_back(*m_storage->ReadValue(Key("k"))); });
  m_storage->Emit();
  EXPECT_EQ(reads, std::vector<Value>{Value(1)});
}

}  // namespace
}  // namespace quelt::config
