// Recycled memory blocks for the objects of the send path.
//
// Every sent frame costs a message object (and, for the telemetry protocol, a frame buffer)
// that the sending thread allocates and the link's write pass frees on another thread. With
// the general allocator the frees of one thread land in the arena of the other, and the two
// take that arena's lock in turn at the frame rate. This cache keeps freed blocks of a few
// fixed sizes instead:
//  1. allocate() takes a block of at least the asked size from the calling thread's own list,
//     or else a whole batch of blocks from the shared depot, or else from operator new;
//     sizes above the largest class go to operator new and delete directly.
//  2. deallocate() puts the block on the calling thread's list; a list that has grown to two
//     batches hands one batch to the depot, which keeps a bounded number of batches and frees
//     what is beyond them. A batch is smaller for larger blocks, so the depot holds at most
//     256 KiB of each size and a thread's list at most twice a batch.
//  3. A thread that ends gives its blocks back to the depot.
// The depot's mutex is taken once per batch, never per block.
//
// Under AddressSanitizer every call goes to operator new and delete, so that a use after a
// free is still found.
//
// Thread safety: every function may be called from any thread; a block may be freed on
// another thread than the one that allocated it.
#pragma once

#include <cstddef>
#include <new>

namespace quelt::ipc {

class BlockCache {
 public:
  // The block sizes; a request takes the smallest that fits.
  static constexpr size_t kClassSizes[] = {256, 1024, 4096, 65536};
  static constexpr size_t kClassCount = sizeof(kClassSizes) / sizeof(kClassSizes[0]);

  // A block of at least `size` bytes, aligned for any object; throws std::bad_alloc like
  // operator new when memory runs out.
  static void* allocate(size_t size);
  // Returns a block that allocate(size) gave, with the same size.
  static void deallocate(void* block, size_t size) noexcept;
  // As allocate, but nullptr instead of an exception.
  static void* tryAllocate(size_t size) noexcept;
};

// A standard allocator over BlockCache, for std::allocate_shared.
template <typename T>
struct BlockCacheAllocator {
  using value_type = T;
  BlockCacheAllocator() = default;
  template <typename U>
  BlockCacheAllocator(const BlockCacheAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(BlockCache::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { BlockCache::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlockCacheAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const BlockCacheAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace quelt::ipc
