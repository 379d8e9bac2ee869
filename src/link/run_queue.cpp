#include "link/run_queue.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/wait_queue.hpp"

namespace linkhost {

// The slots and the requests in line. Turns share it, so that it outlives the queue while a run
// that holds a turn is still under way.
struct RunQueue::Line : std::enable_shared_from_this<Line> {
  // Hands a released slot to the oldest request in line, or frees it. The slot travels inside
  // the turn, so that a request that is never resumed, or no longer wants it, still gives it back.
  void pass_on() noexcept {
    std::unique_lock lock(mu);
    auto next = waiting.take_oldest();
    if (!next) {
      --running;
      return;
    }
    lock.unlock();
    WaitQueue<Admitted>::grant(std::move(*next), Turn(shared_from_this()));
  }

  std::mutex mu;
  std::size_t running = 0;  // turns handed out and not yet released
  bool stopping = false;
  WaitQueue<Admitted> waiting{mu};
};

RunQueue::Turn& RunQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    line_ = std::move(other.line_);
  }
  return *this;
}

void RunQueue::Turn::release() noexcept {
  if (!line_) return;
  line_->pass_on();
  line_.reset();
}

RunQueue::RunQueue(std::size_t max_runs)
    : max_runs_(std::max<std::size_t>(max_runs, 1)),
      line_(std::make_shared<Line>()),
      pool_(max_runs_) {}

RunQueue::~RunQueue() {
  stop();
  pool_.join();
}

void RunQueue::stop() {
  std::vector<WaitQueue<Admitted>::Waiter> refused;
  {
    std::lock_guard lock(line_->mu);
    line_->stopping = true;
    refused = line_->waiting.take_all();
  }
  for (auto& waiter : refused)
    WaitQueue<Admitted>::grant(std::move(waiter), std::unexpected(Refusal::stopping));
}

RunQueue::Load RunQueue::load() const {
  std::lock_guard lock(line_->mu);
  return {line_->running, line_->waiting.size()};
}

asio::awaitable<RunQueue::Admitted> RunQueue::admit() {
  std::shared_ptr<Line> line = line_;  // outlives the wait
  auto admitted = co_await line->waiting.wait([this, &line]() -> std::optional<Admitted> {
    if (line->stopping) return std::unexpected(Refusal::stopping);
    if (line->running < max_runs_) {
      ++line->running;
      return Turn(line);
    }
    if (line->waiting.size() < max_waiting()) return std::nullopt;
    return std::unexpected(Refusal::busy);
  });
  if (!admitted) co_return std::unexpected(Refusal::cancelled);
  co_return std::move(*admitted);
}

}  // namespace linkhost
