#include "ipc/ipclib/ipclibBlockCache.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/threadLocal.h"

namespace quelt::ipc {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif

// Blocks move between a thread and the depot in batches of at most this many.
constexpr uint32_t kBatch = 32;
// The depot keeps at most this many bytes of each size.
constexpr size_t kDepotBytes = 256 * 1024;

int classOf(size_t size) {
  for (size_t c = 0; c < BlockCache::kClassCount; ++c) {
    if (size <= BlockCache::kClassSizes[c]) {
      return static_cast<int>(c);
    }
  }
  return -1;
}

// A class's batch: a quarter of the depot's bytes, between 2 and kBatch blocks.
uint32_t batchOf(size_t c) {
  const size_t blocks = kDepotBytes / (BlockCache::kClassSizes[c] * 4);
  return static_cast<uint32_t>(blocks < 2 ? 2 : blocks > kBatch ? kBatch : blocks);
}

size_t depotBatches(size_t c) {
  const size_t batches = kDepotBytes / (BlockCache::kClassSizes[c] * batchOf(c));
  return batches > 0 ? batches : 1;
}

// The blocks are kept in arrays of pointers, never linked through the blocks themselves: a
// block freed on one thread and taken on another would otherwise cost a cache miss on the
// block before it is even used, one per block rather than one per eight.
struct Batch {
  void* blocks[kBatch];  // the first batchOf(class) are used
};

// Whole batches, one stack per size. Never destroyed: threads that end during the process's
// exit still give their blocks back.
struct Depot {
  Depot() {
    for (size_t c = 0; c < BlockCache::kClassCount; ++c) {
      batches[c].reserve(depotBatches(c));
    }
  }
  std::mutex mutex;
  std::vector<Batch> batches[BlockCache::kClassCount];
};

Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

// Gives a batch of class c to the depot, or frees its blocks when the depot is full.
void giveBatch(size_t c, const Batch& batch) {
  {
    Depot& d = depot();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.batches[c].size() < depotBatches(c)) {
      d.batches[c].push_back(batch);
      return;
    }
  }
  for (uint32_t i = 0; i < batchOf(c); ++i) {
    ::operator delete(batch.blocks[i]);
  }
}

bool takeBatch(size_t c, void** into) {
  Depot& d = depot();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.batches[c].empty()) {
    return false;
  }
  std::memcpy(into, d.batches[c].back().blocks, batchOf(c) * sizeof(void*));
  d.batches[c].pop_back();
  return true;
}

// The calling thread's blocks, the most recently freed last. Made at the thread's first use of
// the cache; when the thread ends, its blocks go back (see ~Lists).
struct Lists {
  Lists() noexcept {}
  ~Lists();
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;

  void* slots[BlockCache::kClassCount][2 * kBatch];
  uint32_t count[BlockCache::kClassCount] = {};
};
constinit ThreadLocalObject<Lists> t_lists;

// Moves the batch of blocks that were freed first (the least likely to be in this thread's
// cache still) out of the list of class c, which holds at least a batch.
Batch detachBatch(Lists& l, size_t c) {
  const uint32_t n = batchOf(c);
  Batch batch;
  std::memcpy(batch.blocks, l.slots[c], n * sizeof(void*));
  std::memmove(l.slots[c], l.slots[c] + n, (l.count[c] - n) * sizeof(void*));
  l.count[c] -= n;
  return batch;
}

// Whole batches go to the depot, the rest to the general allocator.
Lists::~Lists() {
  for (size_t c = 0; c < BlockCache::kClassCount; ++c) {
    while (count[c] >= batchOf(c)) {
      giveBatch(c, detachBatch(*this, c));
    }
    for (uint32_t i = 0; i < count[c]; ++i) {
      ::operator delete(slots[c][i]);
    }
    count[c] = 0;
  }
}

}  // namespace

void* BlockCache::tryAllocate(size_t size) noexcept {
  const int c = kCaching ? classOf(size) : -1;
  if (c < 0) {
    return ::operator new(size, std::nothrow);
  }
  if (Lists* l = t_lists.TryGet()) {
    if (l->count[c] == 0 && takeBatch(static_cast<size_t>(c), l->slots[c])) {
      l->count[c] = batchOf(static_cast<size_t>(c));
    }
    if (l->count[c] > 0) {
      return l->slots[c][--l->count[c]];
    }
  }
  return ::operator new(kClassSizes[c], std::nothrow);
}

void* BlockCache::allocate(size_t size) {
  void* block = tryAllocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void BlockCache::deallocate(void* block, size_t size) noexcept {
  if (block == nullptr) {
    return;
  }
  const int c = kCaching ? classOf(size) : -1;
  Lists* l = c < 0 ? nullptr : t_lists.TryGet();
  if (l == nullptr) {
    ::operator delete(block);
    return;
  }
  l->slots[c][l->count[c]++] = block;
  if (l->count[c] == 2 * batchOf(static_cast<size_t>(c))) {
    giveBatch(static_cast<size_t>(c), detachBatch(*l, static_cast<size_t>(c)));
  }
}

}  // namespace quelt::ipc
