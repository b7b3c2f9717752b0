#include "ipc/ipclib/ipclibBlockCache.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace quelt::ipc {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif

// Blocks move between a thread and the depot in batches of this many.
constexpr uint32_t kBatch = 32;
// The depot keeps at most this many bytes of each size.
constexpr size_t kDepotBytes = 256 * 1024;

struct Node {
  Node* next;
};

int classOf(size_t size) {
  for (size_t c = 0; c < BlockCache::kClassCount; ++c) {
    if (size <= BlockCache::kClassSizes[c]) {
      return static_cast<int>(c);
    }
  }
  return -1;
}

size_t depotBatches(size_t c) {
  const size_t batches = kDepotBytes / (BlockCache::kClassSizes[c] * kBatch);
  return batches > 0 ? batches : 1;
}

// Whole batches (chains of kBatch nodes), one stack per size. Never destroyed: threads that
// end during the process's exit still give their blocks back.
struct Depot {
  std::mutex mutex;
  std::vector<Node*> batches[BlockCache::kClassCount];
};

Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

void freeChain(Node* chain) {
  while (chain != nullptr) {
    Node* next = chain->next;
    ::operator delete(chain);
    chain = next;
  }
}

// Gives a chain of kBatch nodes to the depot, or frees it when the depot is full.
void giveBatch(size_t c, Node* chain) {
  {
    Depot& d = depot();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.batches[c].size() < depotBatches(c)) {
      d.batches[c].push_back(chain);
      return;
    }
  }
  freeChain(chain);
}

Node* takeBatch(size_t c) {
  Depot& d = depot();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.batches[c].empty()) {
    return nullptr;
  }
  Node* chain = d.batches[c].back();
  d.batches[c].pop_back();
  return chain;
}

// The calling thread's lists: trivially destructible, so they stay usable while the
// thread's other thread-local objects are destroyed; `gone` sends those late calls to the
// general allocator.
struct Lists {
  Node* head[BlockCache::kClassCount];
  uint32_t count[BlockCache::kClassCount];
  bool registered;
  bool gone;
};
thread_local Lists t_lists;

// Detaches the first kBatch nodes of class c (the list holds at least that many).
Node* detachBatch(Lists& l, size_t c) {
  Node* chain = l.head[c];
  Node* last = chain;
  for (uint32_t i = 1; i < kBatch; ++i) {
    last = last->next;
  }
  l.head[c] = last->next;
  last->next = nullptr;
  l.count[c] -= kBatch;
  return chain;
}

struct Flusher {
  ~Flusher() {
    Lists& l = t_lists;
    l.gone = true;
    for (size_t c = 0; c < BlockCache::kClassCount; ++c) {
      while (l.count[c] >= kBatch) {
        giveBatch(c, detachBatch(l, c));
      }
      freeChain(l.head[c]);
      l.head[c] = nullptr;
      l.count[c] = 0;
    }
  }
};

void registerFlush(Lists& l) {
  if (!l.registered) {
    l.registered = true;
    static thread_local Flusher flusher;
    (void)flusher;
  }
}

}  // namespace

void* BlockCache::tryAllocate(size_t size) noexcept {
  const int c = kCaching ? classOf(size) : -1;
  if (c < 0) {
    return ::operator new(size, std::nothrow);
  }
  Lists& l = t_lists;
  if (!l.gone) {
    if (l.head[c] == nullptr) {
      if (Node* chain = takeBatch(static_cast<size_t>(c))) {
        registerFlush(l);
        l.head[c] = chain;
        l.count[c] = kBatch;
      }
    }
    if (Node* n = l.head[c]) {
      l.head[c] = n->next;
      --l.count[c];
      return n;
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
  Lists& l = t_lists;
  if (c < 0 || l.gone) {
    ::operator delete(block);
    return;
  }
  registerFlush(l);
  Node* n = static_cast<Node*>(block);
  n->next = l.head[c];
  l.head[c] = n;
  if (++l.count[c] >= 2 * kBatch) {
    giveBatch(static_cast<size_t>(c), detachBatch(l, static_cast<size_t>(c)));
  }
}

}  // namespace quelt::ipc
