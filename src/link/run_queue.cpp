#include "link/run_queue.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace linkhost {
namespace {

using Admitted = RunQueue::Admitted;
using AdmissionHandler = asio::async_result<asio::use_awaitable_t<>, void(Admitted)>::handler_type;

}  // namespace

// The slots and the requests in line. Turns share it, so that it outlives the queue while a run
// that holds a turn is still under way.
struct RunQueue::Line : std::enable_shared_from_this<Line> {
  // Hands a released slot to the oldest request in line, or frees it. The slot travels inside
  // the turn, so that a request that is never resumed still gives it back.
  void pass_on() noexcept {
    std::unique_lock lock(mu);
    if (waiting.empty()) {
      --running;
      return;
    }
    AdmissionHandler next = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    complete(std::move(next), Turn(shared_from_this()));
  }

  static void complete(AdmissionHandler handler, Admitted admitted) {
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), admitted = std::move(admitted)]() mutable {
      handler(std::move(admitted));
    });
  }

  std::mutex mu;
  std::size_t running = 0;  // turns handed out and not yet released
  bool stopping = false;
  std::deque<AdmissionHandler> waiting;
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
  std::deque<AdmissionHandler> refused;
  {
    std::lock_guard lock(line_->mu);
    line_->stopping = true;
    refused.swap(line_->waiting);
  }
  for (auto& handler : refused)
    Line::complete(std::move(handler), std::unexpected(Refusal::stopping));
}

asio::awaitable<RunQueue::Admitted> RunQueue::admit() {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Admitted)>(
      [this](AdmissionHandler handler) {
        Line& line = *line_;
        std::unique_lock lock(line.mu);
        Admitted now = std::unexpected(Refusal::busy);
        if (line.stopping) {
          now = std::unexpected(Refusal::stopping);
        } else if (line.running < max_runs_) {
          ++line.running;
          now = Turn(line_);
        } else if (line.waiting.size() < max_waiting()) {
          line.waiting.push_back(std::move(handler));
          return;
        }
        lock.unlock();
        Line::complete(std::move(handler), std::move(now));
      },
      asio::use_awaitable);
}

}  // namespace linkhost
