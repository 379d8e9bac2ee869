#include "link/run_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace linkhost {
namespace {

using Admitted = RunQueue::Admitted;

// Requests admitted one after another on one io_context; each keeps what admit() gave it.
struct Requests {
  asio::io_context io;
  std::vector<std::optional<Admitted>> got;

  void ask(RunQueue& queue, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = got.size();
      got.emplace_back();
      asio::co_spawn(io, queue.admit(),
                     [this, at](std::exception_ptr, Admitted a) { got[at] = std::move(a); });
    }
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // How many requests have a turn, wait in line, or were refused for `why`.
  std::size_t running() const {
    return count([](const Admitted& a) { return a.has_value(); });
  }
  std::size_t waiting() const {
    std::size_t n = 0;
    for (const auto& a : got)
      n += !a.has_value();
    return n;
  }
  std::size_t refused(RunQueue::Refusal why) const {
    return count([&](const Admitted& a) { return !a && a.error() == why; });
  }
  template <class Pred>
  std::size_t count(Pred pred) const {
    std::size_t n = 0;
    for (const auto& a : got)
      n += a && pred(*a);
    return n;
  }
};

TEST(RunQueueTest, RunsUpToTheLimitLinesUpFourTimesAsManyAndRefusesTheRest) {
  RunQueue queue(2);
  Requests r;
  r.ask(queue, 2 + 8 + 3);
  EXPECT_EQ(r.running(), 2u);
  EXPECT_EQ(r.waiting(), 8u);
  EXPECT_EQ(r.refused(RunQueue::Refusal::busy), 3u);
  // A finished run hands its slot to the oldest request in line...
  r.got[0].reset();
  r.settle();
  EXPECT_TRUE(r.got[2].has_value() && r.got[2]->has_value());
  EXPECT_FALSE(r.got[3].has_value());
  EXPECT_EQ(r.running(), 2u);
  // ...and the line has room for one more again.
  r.ask(queue, 2);
  EXPECT_FALSE(r.got[13].has_value());
  EXPECT_EQ(r.refused(RunQueue::Refusal::busy), 4u);
}

TEST(RunQueueTest, StoppingRefusesThoseInLineAndLaterRequestsButNotRunsUnderWay) {
  RunQueue queue(1);
  Requests r;
  r.ask(queue, 3);
  ASSERT_EQ(r.running(), 1u);
  queue.stop();
  r.settle();
  EXPECT_EQ(r.refused(RunQueue::Refusal::stopping), 2u);
  EXPECT_EQ(r.running(), 1u);
  r.ask(queue, 1);
  EXPECT_EQ(r.refused(RunQueue::Refusal::stopping), 3u);
}

TEST(RunQueueTest, ATurnOutlivesItsQueue) {
  RunQueue::Turn kept;
  {
    RunQueue queue(1);
    Requests r;
    r.ask(queue, 1);
    ASSERT_TRUE(r.got[0] && r.got[0]->has_value());
    kept = std::move(r.got[0]->value());
  }
  kept = RunQueue::Turn();  // released after the queue is gone: nothing to hand on, no fault
}

TEST(RunQueueTest, AdmittedRunsGoOnThreadsOfTheirOwn) {
  RunQueue queue(3);
  std::atomic<int> inside{0}, most{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    auto job = std::make_shared<std::promise<void>>();
    done.push_back(job->get_future());
    asio::post(queue.executor(), [&, job] {
      most = std::max(most.load(), ++inside);
      released.wait_for(std::chrono::seconds(5));
      --inside;
      job->set_value();
    });
  }
  for (int i = 0; i < 500 && most < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  release.set_value();
  for (auto& d : done)
    d.wait();
  EXPECT_EQ(most.load(), 3);
}

}  // namespace
}  // namespace linkhost
