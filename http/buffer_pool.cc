/*
 * Keeps returned blocks on a per-thread stack, without locks: takeBlock pops the latest one or
 * allocates, and giveBlock pushes until the stack is full, then frees.
 */
#include "http/buffer_pool.h"

#include <vector>

namespace noctwake {

namespace {

// Per thread, at most 256 * 2048 bytes, or 512 KiB, stay cached.
constexpr std::size_t kCachedBlocks = 256;

struct blockCache {
  std::vector<void*> Free;
  blockCache() { Free.reserve(kCachedBlocks); }
  ~blockCache() {
    for (void* p : Free) ::operator delete(p);
  }
  // A copy would free the same blocks twice.
  blockCache(const blockCache&) = delete;
  blockCache& operator=(const blockCache&) = delete;
};

thread_local blockCache tBlocks;

}  // namespace

void* takeBlock() {
  std::vector<void*>& free = tBlocks.Free;
  if (free.empty()) return ::operator new(kBlockSize);
  void* p = free.back();
  free.pop_back();
  return p;
}

void giveBlock(void* p) noexcept {
  std::vector<void*>& free = tBlocks.Free;
  if (free.size() < kCachedBlocks) {
    free.push_back(p);  // never reallocates: reserved for kCachedBlocks
    return;
  }
  ::operator delete(p);
}

}  // namespace noctwake
