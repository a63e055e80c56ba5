// The memory that requests in progress may hold beyond a small allowance per
// connection: one budget across all connections, so that many large header
// blocks arriving at once cannot take the machine's memory. A connection
// whose request would go past it is answered 503 and closed.
#ifndef NOCTWAKE_HTTP_REQUEST_BUDGET_H_
#define NOCTWAKE_HTTP_REQUEST_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace noctwake {

// Across all connections: sixteen header blocks at the 1 MiB limit.
constexpr std::size_t kRequestBudget = 16 << 20;
// What each connection holds without touching the budget: an ordinary
// request's read buffer and fields stay within it.
constexpr std::size_t kFreeRequestBytes = 8 << 10;

class requestBudget {
 public:
  explicit requestBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

// The server's budget, kRequestBudget.
requestBudget& serverRequestBudget();

// One connection's share: the read buffer's and the request text's capacity,
// charged to the budget beyond kFreeRequestBytes, in steps of 64 KiB.
class requestGrant {
 public:
  explicit requestGrant(requestBudget& budget) : budget_(budget) {}
  ~requestGrant() { reset(); }
  requestGrant(const requestGrant&) = delete;
  requestGrant& operator=(const requestGrant&) = delete;

  // Whether the buffer, or the text, may grow to hold `bytes`; false (and
  // nothing changed) when the budget cannot cover it.
  bool allowBuffer(std::size_t bytes) { return allow(buffer_, bytes); }
  bool allowText(std::size_t bytes) { return allow(text_, bytes); }
  // Both were given back (a connection between requests).
  void reset();

 private:
  bool allow(std::size_t& part, std::size_t bytes);
  requestBudget& budget_;
  std::size_t buffer_ = 0;
  std::size_t text_ = 0;
  std::size_t held_ = 0;  // taken from the budget
};

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_REQUEST_BUDGET_H_
