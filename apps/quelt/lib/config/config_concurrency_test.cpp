// Configuration storages used from several threads at once. These run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "config/mutableProxyStorage.h"
#include "config/optionStorage.h"
#include "config/storageWatcher.h"
#include "config/testStorage.h"

namespace quelt::config {
namespace {

using namespace std::chrono_literals;

// The readers accept neither 0 nor "none", so a read that gave one of these literals instead of a
// generation's value would count as torn.
constexpr options::DeclareOption<int> kNumber{"Swap/Number", 0, 0, 1000};
constexpr options::DeclareOption<const char*> kText{"Swap/Text", "none"};

// Long enough to live on the heap, so a torn copy would show.
std::string TextOf(int generation) {
  // With a one-digit generation this is 41 characters, more than the in-place buffer of a
  // std::string holds in libstdc++ (15) or libc++ (22).
  return "generation " + std::to_string(generation) + " of the swapped configuration";
}

// Both options carry the same number: Generation(2) holds 2 and "generation 2 of the swapped
// configuration". The storage is created read-only, so its content changes only by swapping the
// whole storage.
std::shared_ptr<Storage> Generation(int generation) {
  ValueMap values;
  values.emplace(Key(kNumber.key), Value(std::int64_t{generation}));
  values.emplace(Key(kText.key), Value(PlatformString(TextOf(generation))));
  return CreateMemoryStorage(std::move(values), "", StorageFlag::ReadOnly);
}

TEST(OptionStorageConcurrencyTest, ReadersSeeWholeValuesWhileTheProxyIsSwapped) {
  constexpr int kSwaps = 10000;
  const std::shared_ptr<Storage> generations[] = {Generation(1), Generation(2)};
  auto proxy = std::make_shared<MutableProxyStorage>(generations[0]);
  auto options = CreateOptionStorage(proxy, "SwapOptions");
  options->Define(kNumber);
  options->Define(kText);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  auto reader = [&](int id) {
    while (!done.load()) {
      const int number = options->ReadValue(kNumber);
      // These are two separate reads and a swap may fall between them. The check therefore asks
      // only that each value belongs to some generation, not that both belong to the same one.
      const PlatformString text = options->ReadValue(kText);
      if ((number != 1 && number != 2 && number != 3) ||
          (text != TextOf(1) && text != TextOf(2) && text != TextOf(3))) {
        ++torn;
      }
      // Some readers also go through the storage interface and iterate.
      if (id % 2 == 1) {
        auto raw = options->ReadValue(Key(kText.key));
        if (!raw || raw->GetType() != ValueType::String) {
          ++torn;
        }
        // Each generation has exactly two entries, so a full walk counts 2 whichever one is
        // current. An Iterate that fails leaves `seen` at 0 and is counted as torn too.
        auto it = options->Iterate(Key(""));
        int seen = 0;
        for (; it && !it->IsEnd(); ++*it) {
          ++seen;
        }
        if (seen != 2) {
          ++torn;
        }
      }
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back(reader, i);
  }
  // The first round installs generation 1 again, which is already current. The last one, i = 9999,
  // leaves generation 2.
  for (int i = 0; i < kSwaps; ++i) {
    proxy->ChangeStorage(generations[i % 2]);
  }
  // Generation 3 goes in while the readers still run, which is why they accept 3 as well. It
  // differs from both swapped values, so a cached 1 or 2 shows in the reads after the join.
  proxy->ChangeStorage(Generation(3));
  done = true;
  for (std::thread& t : readers) {
    t.join();
  }
  // The counters are checked after the join, when no reader can change them any more. The second
  // check keeps the test from passing merely because no read took place.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Nothing outdated stayed cached after the last swap.
  EXPECT_EQ(options->ReadValue(kNumber), 3);
  EXPECT_EQ(options->ReadValue(kText), TextOf(3));
}

TEST(OptionStorageConcurrencyTest, AReadRacingAChangeDoesNotCacheOldContent) {
  auto fake = std::make_shared<testing::TestStorage>();
  auto options = CreateOptionStorage(fake);
  options->Define(kNumber);
  fake->Set(Key(kNumber.key), Value(std::int64_t{3}));

  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The exchange lets only the first read park in the hook. A later read that reached set_value
  // again would throw std::future_error.
  std::atomic<bool> first{true};
  fake->SetReadHook([&](const Key&) {
    if (first.exchange(false)) {
      inside.set_value();
      released.wait();
    }
  });
  auto reader = std::async(std::launch::async, [&] { return options->ReadValue(kNumber); });
  // Waiting for `inside` fixes the order: the read has begun before the change is made and
  // announced, and it cannot end before `release` is set.
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  // The change lands while the reader holds the old content.
  fake->Set(Key(kNumber.key), Value(std::int64_t{4}));
  fake->Emit();
  release.set_value();
  // The overtaken read may still return 3. Had it also stored that 3 after the change event, the
  // next read would give 3 instead of 4.
  EXPECT_EQ(reader.get(), 3);
  EXPECT_EQ(options->ReadValue(kNumber), 4);
}

TEST(StorageWatcherConcurrencyTest, DestructionWaitsForARunningCheck) {
  auto storage = std::make_shared<testing::TestStorage>();
  storage->Set(Key("k"), Value(1));
  auto watcher = CreateStorageWatcher(storage, {Key("k")});
  std::atomic<int> emissions{0};
  auto connection = watcher->ConnectWatchEvent([&](const WatchedValues&) { ++emissions; });

  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // The hook is set after the watcher is created and connected, so a read made during that setup
  // cannot use up `first`. The read that parks belongs to the check started by Emit.
  storage->SetReadHook([&](const Key&) {
    if (first.exchange(false)) {
      inside.set_value();
      released.wait();
    }
  });
  auto emitter = std::async(std::launch::async, [&] { storage->Emit(); });
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> destroyed{false};
  // `destroyed` is set only after reset returns. Finding it still false after 50 ms, with the
  // check parked, shows that the destructor has not finished.
  auto destroyer = std::async(std::launch::async, [&] {
    watcher.reset();
    destroyed = true;
  });
  // The destructor waits for the check that is running.
  EXPECT_EQ(destroyer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(destroyed.load());
  release.set_value();
  ASSERT_EQ(destroyer.wait_for(10s), std::future_status::ready);
  emitter.get();
  // The check that was under way when destruction began still delivers its one event. The emitter
  // has been joined by then, so the count is final.
  EXPECT_EQ(emissions.load(), 1);
  // The value really changes, from 1 to 2, so a watcher that was still connected would have
  // something to report.
  storage->Set(Key("k"), Value(2));
  storage->Emit();  // the watcher is gone: nothing more
  EXPECT_EQ(emissions.load(), 1);
}

TEST(MemoryStorageConcurrencyTest, DroppingAnIteratorReleasesTheReadLock) {
  ValueMap values;
  values.emplace(Key("a/b"), Value(1));
  values.emplace(Key("a/c"), Value(2));
  auto storage = CreateMemoryStorage(std::move(values));
  auto it = storage->Iterate(Key("a"));
  ASSERT_TRUE(it.has_value());
  ASSERT_FALSE(it->IsEnd());

  // The write needs a thread of its own: this one holds the open iteration and must stay free to
  // drop it.
  auto writer = std::async(std::launch::async,
                           [&] { return storage->WriteValue(Key("a/d"), Value(3)).has_value(); });
  // The writer waits for the open iteration.
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  *it = StorageIterator();
  // `it` is still in scope here, so it was the assignment of an empty iterator that let the writer
  // through, not the end of a scope.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(*storage->ReadValue(Key("a/d")), Value(3));
}

TEST(MutableProxyStorageConcurrencyTest, SubscriberReadingTheProxyDoesNotBlockAReplacement) {
  // An inner storage that reports when a replacement connects to it: by then
  // the replacing thread holds the proxy's lock.
  class HookedStorage : public Storage {
   public:
    explicit HookedStorage(std::function<void()> onConnect)
        : Storage("Hooked", {}), m_onConnect(std::move(onConnect)) {}
    expected<SignalConnection, std::error_code> ConnectStorageEvent(
        StorageEventHandler handler) override {
      // The hook runs before the handler is connected, so the subscriber resumes while the
      // replacement is still in the middle of its work.
      m_onConnect();
      return m_signal.Connect(std::move(handler));
    }

   private:
    std::function<void()> m_onConnect;
    Signal<StorageEvent> m_signal;
  };

  auto first = CreateMemoryStorage();
  auto proxy = std::make_shared<MutableProxyStorage>(first);
  std::promise<void> entered;
  std::promise<void> connecting;
  std::shared_future<void> connected = connecting.get_future().share();
  auto second = std::make_shared<HookedStorage>([&] { connecting.set_value(); });
  // Only the first event takes part in the handshake. Further events pass straight through, since
  // setting `entered` twice would throw.
  std::atomic<bool> firstEvent{true};
  std::atomic<bool> readDone{false};
  auto subscription = proxy->ConnectStorageEvent([&](StorageEvent) {
    if (firstEvent.exchange(false)) {
      entered.set_value();
      connected.wait();
      // The replacement is under way; reading must not wait for it to end,
      // since it waits for this very handler.
      (void)proxy->ReadValue(Key("x"));
      readDone = true;
    }
  });
  // A write to the current inner storage is forwarded on the writer's thread.
  auto writer =
      std::async(std::launch::async, [&] { (void)first->WriteValue(Key("x"), Value(1)); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto changer = std::async(std::launch::async, [&] { proxy->ChangeStorage(second); });
  // If ReadValue waited for the proxy's lock, the changer would wait for the handler and the
  // handler for the changer. Neither thread would end, and this wait would run out after 10 s.
  ASSERT_EQ(changer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(readDone.load());
}

}  // namespace
}  // namespace quelt::config
