// Counts the tasks of one kind that are running, so that a stop can wait for the last of them.
//
//   TaskCounter tasks;
//   asio::co_spawn(ex, [t = tasks.enter()]() -> asio::awaitable<void> { ... }, detached);
//   co_await tasks.wait_idle();   // once every ticket is gone
#pragma once

#include <cstddef>
#include <mutex>
#include <variant>

#include "base/asio.hpp"
#include "base/wait_queue.hpp"

namespace linkhost {

class TaskCounter {
 public:
  // Held by a running task; the task counts until its ticket is destroyed. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class TaskCounter;
    explicit Ticket(TaskCounter* counter) : counter_(counter) {}
    TaskCounter* counter_ = nullptr;
  };

  TaskCounter() = default;
  TaskCounter(const TaskCounter&) = delete;
  TaskCounter& operator=(const TaskCounter&) = delete;

  // Counts one more task until the ticket is destroyed. The counter must outlive its tickets.
  [[nodiscard]] Ticket enter();

  // True once no task counts (at once when none does), on the awaiting coroutine's executor;
  // false when the wait was cancelled first (a stop raced with its deadline).
  asio::awaitable<bool> wait_idle();

  std::size_t count() const;

 private:
  void leave();

  mutable std::mutex mu_;
  std::size_t count_ = 0;
  WaitQueue<std::monostate> idle_waiters_{mu_};
};

}  // namespace linkhost
