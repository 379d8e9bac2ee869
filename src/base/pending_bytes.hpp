// The bytes held by messages that have begun to arrive but are not whole yet (frames, WebSocket
// messages, inbound lines), counted against one budget shared by every connection, so that what
// peers make the host hold cannot grow past it however many of them there are.
//
//   PendingBytes budget(64 << 20);
//   PendingHold hold(&budget);
//   if (!hold.try_grow_to(n) && !co_await hold.grow_to(n, deadline)) ... // gave up: close
//   buffer.reserve(n);  // the hold gives its bytes back when it goes
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

#include "base/asio.hpp"

namespace linkhost {

// Any thread may take and give back.
class PendingBytes {
 public:
  explicit PendingBytes(std::size_t limit) : limit_(limit) {}
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  // Takes `n` bytes when the budget has them; false, taking nothing, when it has not.
  bool try_take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// How often a reader waiting for the budget looks again: waits happen only while the budget is
// spent, and then a look costs one atomic read.
inline constexpr std::chrono::milliseconds pending_recheck{10};

// What one message being read holds of a budget (nothing without one); given back whole when the
// hold goes. Move-only.
class PendingHold {
 public:
  explicit PendingHold(PendingBytes* budget) : budget_(budget) {}
  PendingHold(PendingHold&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  PendingHold& operator=(PendingHold&&) = delete;
  ~PendingHold() { shrink_to(0); }

  // Makes the hold `total` bytes when the budget allows it now; false, changing nothing, when it
  // does not. Without a budget it always does.
  bool try_grow_to(std::size_t total) {
    if (!budget_ || total <= held_) return true;
    if (!budget_->try_take(total - held_)) return false;
    held_ = total;
    return true;
  }

  // The same, waiting while the budget cannot give the growth, until `deadline`; false when the
  // deadline came first (the hold is then unchanged).
  asio::awaitable<bool> grow_to(std::size_t total, std::chrono::steady_clock::time_point deadline) {
    if (try_grow_to(total)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
      timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + pending_recheck));
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return false;
      if (try_grow_to(total)) co_return true;
    }
    co_return false;
  }

  // Gives back what the hold has beyond `total`.
  void shrink_to(std::size_t total) {
    if (!budget_ || total >= held_) return;
    budget_->give_back(held_ - total);
    held_ = total;
  }

  std::size_t held() const { return held_; }

 private:
  PendingBytes* budget_;
  std::size_t held_ = 0;
};

}  // namespace linkhost
