/*
 * Tickets raise the count under the mutex and lower it when they are destroyed or assigned over.
 * The drop to zero takes the parked idle waits out of their line and completes them.
 */
#include "base/task_counter.hpp"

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
  std::vector<WaitQueue<std::monostate>::Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (--count_ == 0) woken = idle_waiters_.take_all();
  }
  WaitQueue<std::monostate>::grant_all(std::move(woken), {});
}

asio::awaitable<bool> TaskCounter::wait_idle() {
  // Runs with mu_ held by the queue, so no ticket can leave between this check and the parking.
  const auto idle = co_await idle_waiters_.wait([this]() -> std::optional<std::monostate> {
    if (count_ > 0) return std::nullopt;
    return std::monostate{};
  });
  co_return idle.has_value();
}

}  // namespace linkhost
