// Request-sized memory in blocks from a per-thread cache, so that a
// keep-alive connection can hand its buffers back while idle and take them
// again for the next request without going to malloc.
#ifndef NOCTWAKE_HTTP_BUFFER_POOL_H_
#define NOCTWAKE_HTTP_BUFFER_POOL_H_

#include <cstddef>
#include <new>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

namespace noctwake {

constexpr std::size_t kBlockSize = 2048;

// A block of kBlockSize bytes from this thread's cache, and back.
void* takeBlock();
void giveBlock(void* p) noexcept;

// Small allocations take a whole block from the cache; larger ones go to
// operator new.
template <class T>
struct pooledAllocator {
  using value_type = T;
  pooledAllocator() = default;
  template <class U>
  pooledAllocator(const pooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes <= kBlockSize ? takeBlock() : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) <= kBlockSize) {
      giveBlock(p);
    } else {
      ::operator delete(p);
    }
  }
  friend bool operator==(const pooledAllocator&, const pooledAllocator&) { return true; }
};

using pooledBuffer = boost::beast::basic_flat_buffer<pooledAllocator<char>>;
using pooledString = std::basic_string<char, std::char_traits<char>, pooledAllocator<char>>;

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_BUFFER_POOL_H_
