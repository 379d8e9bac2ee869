#include "base/task_counter.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace linkhost {

TaskCounter::Ticket& TaskCounter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (counter_) counter_->leave();
    counter_ = std::exchange(other.counter_, nullptr);
  }
  return *this;
}

TaskCounter::Ticket::~Ticket() {
  if (counter_) counter_->leave();
}

TaskCounter::Ticket TaskCounter::enter() {
  std::lock_guard lock(mu_);
  ++count_;
  return Ticket(this);
}

std::size_t TaskCounter::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void TaskCounter::leave() {
  std::vector<Handler> woken;
  {
    std::lock_guard lock(mu_);
    if (--count_ == 0) woken.swap(idle_waiters_);
  }
  for (auto& handler : woken) {
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
}

asio::awaitable<void> TaskCounter::wait_idle() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](Handler handler) {
        std::unique_lock lock(mu_);
        if (count_ > 0) {
          idle_waiters_.push_back(std::move(handler));
          return;
        }
        lock.unlock();
        const auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace linkhost
