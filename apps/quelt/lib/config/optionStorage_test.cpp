/*
 * Pins down how an option storage turns raw values from an underlying storage into typed options:
 * conversion, defaults, bounds, validators, caching and forwarded events. The fixture puts five
 * declared options over a writable memory storage and records validation events, so a test can
 * store a raw value below, read it through the option storage and check both the result and the
 * reported correction. An event from below, a write through the option storage or an explicit
 * invalidation empties the cache. Several tests therefore read once to fill it before they change
 * the value underneath. Tests that need control over events, or none at all, build their own
 * underlying storage.
 */
#include "config/optionStorage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "config/mutableProxyStorage.h"
#include "config/testStorage.h"

namespace quelt::config {
namespace {

using options::DeclareOption;

// Default 5, minimum 1, maximum 10. The default differs from both bounds, so a test can tell a
// fallback to the default from a clamp.
constexpr DeclareOption<int> kInterval{"Test/Interval", 5, 1, 10};
// No bounds, so a number that does not fit the type has no limit to be clamped to and reads as the
// default 7.
constexpr DeclareOption<int> kFree{"Test/Free", 7};
constexpr DeclareOption<unsigned> kCount{"Test/Count", 3u, 2u, 100u};
constexpr DeclareOption<bool> kEnabled{"Test/Enabled", false};
constexpr DeclareOption<const char*> kName{"Test/Name", "default"};

// A copy of the arguments of one validation event, kept so that tests can check them after the
// read that raised it.
struct Validation {
  std::string key;
  Value value;
  std::string message;
};

class OptionStorageTest : public ::testing::Test {
 protected:
  // The storages come from the member initialisers below and so exist before this body runs. The
  // handler captures `this` and appends to m_validations.
  OptionStorageTest() {
    m_options->Define(kInterval);
    m_options->Define(kFree);
    m_options->Define(kCount);
    m_options->Define(kEnabled);
    m_options->Define(kName);
    auto connected = m_options->ConnectValidationEvent(
        [this](const Key& key, const Value& value, const PlatformString& message) {
          m_validations.push_back({key.GetText(), value, message});
        });
    m_validationConnection = std::move(*connected);
  }

  // Stores `value` in the settings (source "Settings"); the write's event
  // empties the option caches.
  void Store(const char* key, Value value) {
    // ASSERT_TRUE returns from Store only; after a failed write the calling test is marked as
    // failed but runs on.
    ASSERT_TRUE(m_settings->WriteValue(Key(key), value).has_value());
  }

  // Declaration order matters: m_options is built from m_settings, and the connection, declared
  // last, is destroyed first, before the vector its handler writes to.
  std::shared_ptr<MemoryStorage> m_settings = CreateMemoryStorage({}, "Settings");
  std::shared_ptr<OptionStorage> m_options = CreateOptionStorage(m_settings, "TestOptions");
  std::vector<Validation> m_validations;
  SignalConnection m_validationConnection;
};

// Two outcomes are kept apart here. A value that cannot be converted gives the default 5 without
// an event, while a number outside 1 to 10 gives the nearer bound and one event. Doubles are
// truncated before the comparison: 10.5 becomes 10 and passes silently, but 1e300 is still above
// the maximum and is reported.
TEST_F(OptionStorageTest, ClampsIntegersToTheirBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    Value stored;  // None: nothing stored
    std::int32_t expected;
    const char* message;  // nullptr: no validation event
  } cases[] = {
      {"nothing", Value(), 5, nullptr},
      {"in range", Value(std::int64_t{7}), 7, nullptr},
      {"at the minimum", Value(std::int64_t{1}), 1, nullptr},
      {"at the maximum", Value(std::int32_t{10}), 10, nullptr},
      {"below", Value(std::int64_t{0}), 1,
       "Option Test/Interval set by Settings has invalid value 0, setting to minimum value 1"},
      {"above", Value(std::int64_t{11}), 10,
       "Option Test/Interval set by Settings has invalid value 11, setting to maximum value 10"},
      {"text", Value("7"), 7, nullptr},
      {"text with blanks", Value("   7"), 7, nullptr},
      {"text not a number", Value("abc"), 5, nullptr},
      {"text beyond 32 bits", Value("99999999999"), 5, nullptr},
      {"hex text with sign", Value("0x-1F"), 1,
       "Option Test/Interval set by Settings has invalid value -31, setting to minimum value 1"},
      // 64-bit numbers meet the bounds before they are narrowed: 2^32 + 7 must
      // not wrap to 7.
      {"2^32 + 7", Value(std::int64_t{(1LL << 32) + 7}), 10,
       "Option Test/Interval set by Settings has invalid value 4294967303, setting to maximum "
       "value 10"},
      {"-2^32 + 3", Value(std::int64_t{-(1LL << 32) + 3}), 1,
       "Option Test/Interval set by Settings has invalid value -4294967293, setting to minimum "
       "value 1"},
      {"uint64 max", Value(std::uint64_t{UINT64_MAX}), 10,
       "Option Test/Interval set by Settings has invalid value 18446744073709551615, setting to "
       "maximum value 10"},
      {"boolean", Value(true), 1, nullptr},
      {"double truncated", Value(9.9), 9, nullptr},
      {"double truncated to the maximum", Value(10.5), 10, nullptr},
      {"double far above", Value(1e300), 10,
       "Option Test/Interval set by Settings has invalid value 1e+300, setting to maximum value "
       "10"},
      {"not a number", Value(nan), 5, nullptr},
      {"key", Value(Key("a")), 5, nullptr},
      {"list", Value(Array{Value(3)}), 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_validations.clear();
    // New storages for each row, so that neither a stored value nor a cached result of the
    // previous row can reach this one.
    m_settings = CreateMemoryStorage({}, "Settings");
    m_options = CreateOptionStorage(m_settings, "TestOptions");
    m_options->Define(kInterval);
    // The fixture's connection belonged to the option storage just replaced; the new one needs its
    // own, or no correction would be recorded.
    m_validationConnection = std::move(*m_options->ConnectValidationEvent(
        [this](const Key& key, const Value& value, const PlatformString& message) {
          m_validations.push_back({key.GetText(), value, message});
        }));
    // A row with None leaves the key absent, which is how the plain default is tested.
    if (!c.stored.IsNone()) {
      Store(kInterval.key, c.stored);
    }
    EXPECT_EQ(m_options->ReadValue(kInterval), c.expected);
    if (c.message) {
      ASSERT_EQ(m_validations.size(), 1u);
      EXPECT_EQ(m_validations[0].key, "Test/Interval");
      // The event carries the corrected value, not the stored one; the stored one appears only in
      // the message.
      EXPECT_EQ(m_validations[0].value, Value(c.expected));
      EXPECT_EQ(m_validations[0].message, c.message);
    } else {
      // The streamed text is evaluated only when the expectation fails, that is when there is an
      // element 0 to show.
      EXPECT_TRUE(m_validations.empty()) << m_validations[0].message;
    }
  }
}

TEST_F(OptionStorageTest, NumbersBeyondTheTypeWithoutBoundReadAsDefault) {
  Store(kFree.key, Value(std::int64_t{(1LL << 32) + 7}));
  EXPECT_EQ(m_options->ReadValue(kFree), 7);
  Store(kFree.key, Value(std::int64_t{100}));
  EXPECT_EQ(m_options->ReadValue(kFree), 100);
  // 3000000000 fits 32 unsigned bits but not a signed int. Wrapped it would read as -1294967296,
  // so the 7 shows that the default was used.
  Store(kFree.key, Value(std::uint64_t{3000000000u}));
  EXPECT_EQ(m_options->ReadValue(kFree), 7);
  Store(kFree.key, Value(std::int32_t{-100}));
  EXPECT_EQ(m_options->ReadValue(kFree), -100);
  EXPECT_TRUE(m_validations.empty());
}

TEST_F(OptionStorageTest, ReadsUnsignedOptions) {
  // The signed -1 is compared with the bounds as it is and lands on the minimum 2. Turned into an
  // unsigned number first, it would be 4294967295 and end at the maximum 100.
  Store(kCount.key, Value(std::int64_t{-1}));
  EXPECT_EQ(m_options->ReadValue(kCount), 2u);
  ASSERT_EQ(m_validations.size(), 1u);
  EXPECT_EQ(m_validations[0].message,
            "Option Test/Count set by Settings has invalid value -1, setting to minimum value 2");
  Store(kCount.key, Value("-1"));  // unsigned text has no sign
  EXPECT_EQ(m_options->ReadValue(kCount), 3u);
  Store(kCount.key, Value(std::int32_t{50}));
  EXPECT_EQ(m_options->ReadValue(kCount), 50u);
  Store(kCount.key, Value(std::uint32_t{500}));
  EXPECT_EQ(m_options->ReadValue(kCount), 100u);
}

TEST_F(OptionStorageTest, ReadsBooleanAndTextOptions) {
  EXPECT_FALSE(m_options->ReadValue(kEnabled));
  Store(kEnabled.key, Value("yes"));
  EXPECT_TRUE(m_options->ReadValue(kEnabled));
  Store(kEnabled.key, Value(std::int64_t{2}));
  EXPECT_TRUE(m_options->ReadValue(kEnabled));
  // Not a boolean word, so the default false comes back; the option read true just before, which
  // makes the fallback visible.
  Store(kEnabled.key, Value("maybe"));
  EXPECT_FALSE(m_options->ReadValue(kEnabled));

  EXPECT_EQ(m_options->ReadValue(kName), "default");
  // Numbers and booleans are turned into text for a text option instead of falling back to the
  // default.
  Store(kName.key, Value(std::int64_t{42}));
  EXPECT_EQ(m_options->ReadValue(kName), "42");
  Store(kName.key, Value(""));
  EXPECT_EQ(m_options->ReadValue(kName), "");
  Store(kName.key, Value(true));
  EXPECT_EQ(m_options->ReadValue(kName), "true");
  EXPECT_TRUE(m_validations.empty());
}

TEST_F(OptionStorageTest, NamesAValueWithoutSourceAsUnknown) {
  ValueMap values;
  values.emplace(Key(kInterval.key), Value(std::int64_t{50}));
  auto loaded = CreateMemoryStorage(std::move(values), "", StorageFlag::ReadOnly);
  auto options = CreateOptionStorage(loaded);
  // No name was passed to CreateOptionStorage, so this is the default one.
  EXPECT_EQ(options->GetName(), "OptionStorage");
  options->Define(kInterval);
  std::vector<std::string> messages;
  auto connection = options->ConnectValidationEvent(
      [&](const Key&, const Value&, const PlatformString& m) { messages.push_back(m); });
  EXPECT_EQ(options->ReadValue(kInterval), 10);
  EXPECT_EQ(messages, std::vector<std::string>{"Option Test/Interval set by <unknown> has "
                                               "invalid value 50, setting to maximum value 10"});
}

TEST_F(OptionStorageTest, CachesUntilTheUnderlyingStorageReportsAChange) {
  auto fake = std::make_shared<testing::TestStorage>();
  auto options = CreateOptionStorage(fake, "Opts");
  options->Define(kInterval);
  fake->Set(Key(kInterval.key), Value(std::int64_t{3}));
  EXPECT_EQ(options->ReadValue(kInterval), 3);
  // Snapshot of how often the underlying storage was read. The two cached reads below, one by
  // declaration and one by key, must leave it unchanged.
  const int reads = fake->Reads();

  // Set changes the content without raising an event; Emit raises one. Keeping them apart lets the
  // test see the stale 3 before the change is announced.
  fake->Set(Key(kInterval.key), Value(std::int64_t{4}));
  EXPECT_EQ(options->ReadValue(kInterval), 3);  // cached
  EXPECT_EQ(*options->ReadValue(Key("Test/Interval")), Value(3));
  EXPECT_EQ(fake->Reads(), reads);

  // Listeners of the option storage hear of the change after the caches are
  // empty, so they read the new content.
  std::vector<std::int32_t> seenByListener;
  auto connection = options->ConnectStorageEvent(
      [&](StorageEvent) { seenByListener.push_back(options->ReadValue(kInterval)); });
  fake->Emit();
  EXPECT_EQ(seenByListener, std::vector<std::int32_t>{4});
  EXPECT_EQ(options->ReadValue(kInterval), 4);

  // A correction is reported again after every change.
  fake->Set(Key(kInterval.key), Value(std::int64_t{0}));
  int corrections = 0;
  auto validation = options->ConnectValidationEvent(
      [&](const Key&, const Value&, const PlatformString&) { ++corrections; });
  fake->Emit();
  EXPECT_EQ(options->ReadValue(kInterval), 1);
  EXPECT_EQ(options->ReadValue(kInterval), 1);
  fake->Emit(StorageEvent::Lost);
  EXPECT_EQ(options->ReadValue(kInterval), 1);
  // Two events, two corrections. The listener connected above still reads the option during each
  // Emit, and whichever read comes first after an event makes the correction; the later ones take
  // the cached 1 and report nothing.
  EXPECT_EQ(corrections, 2);

  fake->Set(Key(kInterval.key), Value(std::int64_t{8}));
  // Set alone would leave the cached 1 in place. Invalidate drops it without any event from the
  // underlying storage.
  ASSERT_TRUE(options->Invalidate().has_value());
  EXPECT_EQ(options->ReadValue(kInterval), 8);
}

TEST_F(OptionStorageTest, ForwardsEventValuesUnchanged) {
  auto fake = std::make_shared<testing::TestStorage>();
  auto options = CreateOptionStorage(fake);
  std::vector<StorageEvent> events;
  auto connection = options->ConnectStorageEvent([&](StorageEvent e) { events.push_back(e); });
  fake->Emit(StorageEvent::Lost);
  fake->Emit(StorageEvent::Changed);
  EXPECT_EQ(events, (std::vector<StorageEvent>{StorageEvent::Lost, StorageEvent::Changed}));
}

TEST_F(OptionStorageTest, ReadsByKeyMatchTheDeclaredTextExactly) {
  EXPECT_EQ(*m_options->ReadValue(Key("Test/Interval")), Value(5));
  // The separator is only a way to write the key: split at '.', it names the same option as
  // "Test/Interval".
  EXPECT_EQ(*m_options->ReadValue(Key("Test.Interval", '.')), Value(5));
  // Another letter case finds no declared option: the raw value or its error.
  EXPECT_EQ(m_options->ReadValue(Key("test/interval")).error(), Error::NotFound);
  Store(kInterval.key, Value(std::int64_t{50}));
  // The memory storage ignores letter case, so the undeclared spelling finds the stored 50 and
  // returns it unclamped, while the declared spelling on the next line gives the maximum 10.
  EXPECT_EQ(*m_options->ReadValue(Key("test/interval")), Value(std::int64_t{50}));
  EXPECT_EQ(*m_options->ReadValue(Key("Test/Interval")), Value(10));
  EXPECT_EQ(m_options->ReadValue(Key("Other/Key")).error(), Error::NotFound);
}

TEST_F(OptionStorageTest, WritesPassToTheUnderlyingStorage) {
  // Fills the cache with the default, so that the 10 read below proves that the write dropped it.
  EXPECT_EQ(m_options->ReadValue(kInterval), 5);
  ASSERT_TRUE(m_options->WriteValue(Key("Test/Interval"), Value(50)).has_value());
  EXPECT_EQ(*m_settings->ReadValue(Key("Test/Interval")), Value(50));  // not validated
  EXPECT_EQ(m_options->ReadValue(kInterval), 10);
  ASSERT_TRUE(m_options->WriteValue(Key("Other/Key"), Value("x")).has_value());
  EXPECT_EQ(*m_settings->ReadValue(Key("other/key")), Value("x"));

  auto readOnly = CreateOptionStorage(CreateMemoryStorage({}, "", StorageFlag::ReadOnly));
  readOnly->Define(kInterval);
  // The error of the underlying storage comes back unchanged, although the value 1 is within the
  // bounds.
  EXPECT_EQ(readOnly->WriteValue(Key("Test/Interval"), Value(1)).error(), Error::ReadOnly);
}

TEST_F(OptionStorageTest, WriteThroughDropsTheCacheWithoutAnEvent) {
  // Writes reach a memory storage, but its events do not reach the option
  // storage: the write alone must drop the cache.
  class QuietStorage : public Storage {
   public:
    QuietStorage() : Storage("Quiet", {}) {}
    expected<Value, std::error_code> ReadValue(const Key& key) override {
      return m_inner->ReadValue(key);
    }
    expected<void, std::error_code> WriteValue(const Key& key, const Value& value) override {
      return m_inner->WriteValue(key, value);
    }

   private:
    // Nothing connects to the events of this inner storage, so its change notices end here.
    std::shared_ptr<MemoryStorage> m_inner = CreateMemoryStorage();
  };
  auto options = CreateOptionStorage(std::make_shared<QuietStorage>());
  options->Define(kInterval);
  // This read is needed: with an empty cache the final read would give 6 even if the write had
  // dropped nothing.
  EXPECT_EQ(options->ReadValue(kInterval), 5);
  ASSERT_TRUE(options->WriteValue(Key("Test/Interval"), Value(6)).has_value());
  EXPECT_EQ(options->ReadValue(kInterval), 6);
}

TEST_F(OptionStorageTest, IteratesDefinedOptionsOnlyAtTheRoot) {
  // Stored below the minimum, so that the iteration can be seen to yield the corrected 1 and not
  // the raw 0.
  Store(kInterval.key, Value(std::int64_t{0}));
  auto it = m_options->Iterate(Key(""));
  ASSERT_TRUE(it.has_value());
  std::set<std::string> keys;
  Value interval;
  for (; !it->IsEnd(); ++*it) {
    // insert reports false for a key already in the set, so an option visited twice fails here.
    EXPECT_TRUE(keys.insert(it->GetKey().GetText()).second);
    if (it->GetKey().GetText() == kInterval.key) {
      interval = it->GetValue();
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"Test/Interval", "Test/Free", "Test/Count", "Test/Enabled",
                                         "Test/Name"}));
  EXPECT_EQ(interval, Value(1));
  // Any key but the root is refused with an error rather than giving an empty range, even where
  // options lie below it.
  EXPECT_EQ(m_options->Iterate(Key("Test")).error(), Error::UnsupportedStorageOperation);
}

TEST_F(OptionStorageTest, RefusesDoubleDefinitionAndUndefinedReads) {
  try {
    m_options->Define(kInterval);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "OptionStorage::Define option already defined");
  }
  constexpr DeclareOption<int> kOther{"Test/Other", 1};
  try {
    // Reading an option that was never defined throws instead of returning its default 1, so a
    // forgotten Define shows at once.
    m_options->ReadValue(kOther);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "OptionStorage::ReadValue undefined option");
  }
  // One declaration may be defined in several storages.
  auto second = CreateOptionStorage(m_settings);
  second->Define(kInterval);
  EXPECT_EQ(second->ReadValue(kInterval), 5);
}

TEST_F(OptionStorageTest, AppliesTheValidator) {
  constexpr DeclareOption<int> kEven{"Test/Even", 2, std::nullopt, std::nullopt,
                                     [](const Value& v) -> options::ValidatorResult {
                                       // The dereference relies on the value having been converted
                                       // to the option's type: the test stores a 64-bit integer,
                                       // but the validator receives a 32-bit one.
                                       if (*v.GetIf<std::int32_t>() % 2 != 0) {
                                         return {false, PlatformString("odd")};
                                       }
                                       return {true, std::nullopt};
                                     }};
  m_options->Define(kEven);
  Store(kEven.key, Value(std::int64_t{4}));
  EXPECT_EQ(m_options->ReadValue(kEven), 4);
  Store(kEven.key, Value(std::int64_t{5}));
  // A rejected value is replaced by the default 2, not by a nearby even number. The event carries
  // that default and the validator's own text as its message.
  EXPECT_EQ(m_options->ReadValue(kEven), 2);
  ASSERT_EQ(m_validations.size(), 1u);
  EXPECT_EQ(m_validations[0].key, "Test/Even");
  EXPECT_EQ(m_validations[0].value, Value(2));
  EXPECT_EQ(m_validations[0].message, "odd");
}

TEST_F(OptionStorageTest, WorksOverAStorageThatGivesNoEvents) {
  class Silent : public Storage {
   public:
    Silent() : Storage("Silent", {}) {}
    // Gives 8 for every key, which lies within the bounds and differs from the default 5, so the
    // value must have come from here.
    expected<Value, std::error_code> ReadValue(const Key&) override { return Value(8); }
  };
  auto options = CreateOptionStorage(std::make_shared<Silent>());
  options->Define(kInterval);
  EXPECT_EQ(options->ReadValue(kInterval), 8);

  // A null storage is allowed: declared options read as their defaults, and other reads and all
  // writes report NotFound.
  auto empty = CreateOptionStorage(nullptr);
  empty->Define(kInterval);
  EXPECT_EQ(empty->ReadValue(kInterval), 5);
  EXPECT_EQ(empty->ReadValue(Key("x")).error(), Error::NotFound);
  EXPECT_EQ(empty->WriteValue(Key("x"), Value(1)).error(), Error::NotFound);
}

TEST_F(OptionStorageTest, FollowsAProxyAcrossReplacements) {
  auto proxy = std::make_shared<MutableProxyStorage>();
  auto options = CreateOptionStorage(proxy);
  options->Define(kInterval);
  // Caches the default while the proxy is still empty. Each replacement must then reach the option
  // storage as a change, or this 5, and later the 9, would stay.
  EXPECT_EQ(options->ReadValue(kInterval), 5);
  ValueMap values;
  values.emplace(Key("test/interval"), Value(std::int64_t{9}));
  proxy->ChangeStorage(CreateMemoryStorage(std::move(values), "", StorageFlag::ReadOnly));
  EXPECT_EQ(options->ReadValue(kInterval), 9);
  proxy->ChangeStorage(nullptr);
  EXPECT_EQ(options->ReadValue(kInterval), 5);
}

}  // namespace
}  // namespace quelt::config
