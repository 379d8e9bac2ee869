// Runs of `vorn` for unary requests: at most `max_runs` at once, on threads of their own, with a
// line of at most four times as many requests waiting for a turn. A request beyond that line is
// refused at once, so that a hanging `vorn` costs only the phones that asked for it.
//
//   RunQueue runs(8);                            // 8 at once, 32 waiting
//   auto turn = co_await runs.admit();           // waits in line, or says why not
//   if (turn) co_spawn(runs.executor(), job(std::move(*turn)), ...);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <expected>
#include <memory>

#include "base/asio.hpp"

namespace linkhost {

class RunQueue {
 public:
  enum class Refusal {
    busy,       // every run slot is taken and the line is full
    stopping,   // the host is stopping
    cancelled,  // the wait was cancelled (a deadline, the peer gone) before a slot came
  };

  struct Line;

  // One run's slot, held while it runs; released, it passes to the oldest request in line.
  // Move-only. Hand it to the job itself, so that the slot stays taken while the job runs even
  // if whoever waited for the job has gone.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }

   private:
    friend class RunQueue;
    friend struct Line;
    explicit Turn(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    void release() noexcept;
    std::shared_ptr<Line> line_;
  };

  // `max_runs` threads (at least one) and a line of 4 × max_runs.
  explicit RunQueue(std::size_t max_runs);
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;
  // Stops and waits for the runs under way.
  ~RunQueue();

  // A turn at once while a slot is free; else a place in line, in arrival order, and the turn
  // when it comes; a refusal when the line is full or the queue is stopping (also for those in
  // line when it stops). Resumes on the awaiting coroutine's executor. A cancelled wait leaves
  // the line at once; one cancelled just after its turn came yields the turn, which passes the
  // slot on when dropped.
  using Admitted = std::expected<Turn, Refusal>;
  asio::awaitable<Admitted> admit();

  // Where runs go: max_runs threads, so that an admitted run never waits for a thread.
  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Refuses every request in line and every later one with Refusal::stopping. Runs under way go
  // on.
  void stop();

  // Waits for the threads once every run has ended; call after stop().
  void join() { pool_.join(); }

  // Runs under way and requests in line now.
  struct Load {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  Load load() const;

  std::size_t max_runs() const { return max_runs_; }
  std::size_t max_waiting() const { return 4 * max_runs_; }

 private:
  const std::size_t max_runs_;
  std::shared_ptr<Line> line_;
  asio::thread_pool pool_;
};

}  // namespace linkhost
