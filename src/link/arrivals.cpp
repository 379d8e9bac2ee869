/*
 * Parks coroutines on timers held in a map and wakes them by cancelling those timers. The count
 * and the map share one mutex, so an arrival either changes the count before a wait compares it or
 * finds that wait's timer registered.
 */
#include "link/arrivals.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

namespace linkhost {

std::uint64_t Arrivals::seen() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Arrivals::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

asio::awaitable<void> Arrivals::wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
  auto timer = std::make_shared<Timer>(co_await asio::this_coro::executor, timeout);
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || count_ != seen) co_return;
    key = next_key_++;
    waiting_.emplace(key, timer);
  }
  // A cancel posted by notify() runs on this executor, so after the wait below has begun.
  co_await timer->async_wait(use_tuple);
  std::lock_guard lock(mu_);
  // After a wake the map was already swapped out and this erases nothing; after a timeout it
  // removes the entry.
  waiting_.erase(key);
}

void Arrivals::notify() {
  std::unique_lock lock(mu_);
  ++count_;
  wake_all(std::move(lock));
}

void Arrivals::stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  wake_all(std::move(lock));
}

void Arrivals::wake_all(std::unique_lock<std::mutex> lock) {
  std::unordered_map<std::uint64_t, std::shared_ptr<Timer>> woken;
  woken.swap(waiting_);
  lock.unlock();
  for (auto& [key, timer] : woken) {
    const auto executor = timer->get_executor();
    // Asio timers must not be used from two threads at once.
    asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
  }
}

}  // namespace linkhost
