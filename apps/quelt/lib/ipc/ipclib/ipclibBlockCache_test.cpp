// The block cache: blocks of every size class and beyond, freed on other threads than the
// ones that took them, as the send path uses them.
#include "ipc/ipclib/ipclibBlockCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quelt::ipc {
namespace {

TEST(IpcBlockCache, BlocksOfEverySizeHoldTheirBytesAcrossThreads) {
  const std::vector<size_t> sizes = {1, 255, 256, 257, 1000, 4096, 4097, 65536, 65537, 300000};
  // One thread takes and fills blocks, another checks and frees them, many times over, so
  // that blocks go round through both threads' lists and the depot.
  std::mutex mutex;
  std::vector<std::pair<unsigned char*, size_t>> handedOver;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<size_t> checked{0};
  std::thread freer([&] {
    for (;;) {
      // Read before the list is taken: a list found empty after the last hand-over was
      // announced is empty for good, whereas one found empty before may still be filled.
      const bool finished = done.load();
      std::vector<std::pair<unsigned char*, size_t>> take;
      {
        std::lock_guard<std::mutex> lock(mutex);
        take.swap(handedOver);
      }
      for (auto [block, size] : take) {
        for (size_t i = 0; i < size; i += 97) {
          if (block[i] != static_cast<unsigned char>(size + i)) {
            ++bad;
          }
        }
        BlockCache::deallocate(block, size);
        ++checked;
      }
      if (take.empty() && finished) {
        return;
      }
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<unsigned char*, size_t>> made;
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(BlockCache::allocate(size));
      ASSERT_NE(block, nullptr);
      for (size_t i = 0; i < size; i += 97) {
        block[i] = static_cast<unsigned char>(size + i);
      }
      made.emplace_back(block, size);
    }
    std::lock_guard<std::mutex> lock(mutex);
    handedOver.insert(handedOver.end(), made.begin(), made.end());
  }
  done = true;
  freer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(checked.load(), kRounds * sizes.size());
  // A thread that ends gives its blocks back; they serve the next takers.
  std::thread([&] {
    for (int i = 0; i < 100; ++i) {
      BlockCache::deallocate(BlockCache::allocate(256), 256);
    }
  }).join();
  void* again = BlockCache::tryAllocate(200);
  ASSERT_NE(again, nullptr);
  BlockCache::deallocate(again, 200);
}

}  // namespace
}  // namespace quelt::ipc
