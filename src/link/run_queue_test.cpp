#include "link/run_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using namespace wait_test;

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
  EXPECT_EQ(queue.load().running, 2u);
  EXPECT_EQ(queue.load().waiting, 8u);
  // A finished run hands its slot to the oldest request in line...
  r.got[0].reset();
  r.settle();
  EXPECT_TRUE(r.got[2].has_value() && r.got[2]->has_value());
  EXPECT_FALSE(r.got[3].has_value());
  EXPECT_EQ(r.running(), 2u);
  EXPECT_EQ(queue.load().running, 2u);
  EXPECT_EQ(queue.load().waiting, 7u);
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

// A request in line whose deadline passes, or whose phone goes away, leaves the line at once: its
// place is free for another, and the next released slot goes to a request still waiting.
class RunQueueInterrupt : public ::testing::TestWithParam<Interrupt> {};

TEST_P(RunQueueInterrupt, AnAbandonedRequestLeavesTheLineAndTakesNoSlot) {
  RunQueue queue(1);
  Requests r;
  r.ask(queue, 1);  // holds the one slot
  ASSERT_EQ(r.running(), 1u);
  std::optional<std::optional<Admitted>> abandoned;
  asio::co_spawn(r.io, interrupted(queue.admit(), GetParam()),
                 [&](std::exception_ptr, std::optional<Admitted> a) { abandoned = std::move(a); });
  r.ask(queue, 1);  // waits behind it
  r.io.restart();
  for (int i = 0; i < 500 && !abandoned; ++i)
    r.io.run_one_for(10ms);
  ASSERT_TRUE(abandoned.has_value()) << "the interrupted wait never let go";
  EXPECT_FALSE(abandoned->has_value());

  // The line holds one request again: three more fit, the fourth is refused.
  r.ask(queue, 4);
  EXPECT_EQ(r.waiting(), 4u);
  EXPECT_EQ(r.refused(RunQueue::Refusal::busy), 1u);
  r.got[0].reset();  // the slot goes to the request that still waits
  r.settle();
  ASSERT_TRUE(r.got[1].has_value());
  EXPECT_TRUE(r.got[1]->has_value());
}

INSTANTIATE_TEST_SUITE_P(Waits, RunQueueInterrupt,
                         ::testing::Values(Interrupt::deadline, Interrupt::peer_close),
                         [](const auto& info) { return name(info.param); });

// A request's task cancelled just after its turn came still receives the turn, and dropping it
// hands the slot on: a cancellation never loses a slot.
TEST(RunQueueTest, ATurnGrantedJustBeforeACancellationIsHandedOn) {
  RunQueue queue(1);
  Requests r;
  r.ask(queue, 1);
  asio::cancellation_signal cancel;
  std::optional<Admitted> late;
  asio::co_spawn(r.io, queue.admit(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, Admitted a) { late = std::move(a); }));
  r.settle();
  r.ask(queue, 1);                                 // waits behind it
  r.got[0].reset();                                // the slot is granted to the first in line...
  cancel.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it resumes
  r.settle();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->has_value()) << "the granted turn was lost";
  EXPECT_FALSE(r.got[1].has_value());
  late.reset();
  r.settle();
  ASSERT_TRUE(r.got[1].has_value());
  EXPECT_TRUE(r.got[1]->has_value());
}

// Waits for a turn at most `delay`; holds one it got for a quarter of that.
asio::awaitable<void> admit_before(RunQueue& queue, std::chrono::microseconds delay,
                                   std::atomic<std::size_t>& ran) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, delay);
  auto race = queue.admit() || deadline.async_wait(use_awaitable);
  auto first = co_await std::move(race);
  if (auto* turn = std::get_if<0>(&first); turn && turn->has_value()) {
    ++ran;
    asio::steady_timer work(co_await asio::this_coro::executor, delay / 4);
    co_await work.async_wait(use_awaitable);
  }
}

// Requests on many strands race their turns against short deadlines while turns are released on
// other threads: every slot comes back, and no request is left waiting.
TEST(RunQueueTest, DeadlinesRacingReleasesLoseNoSlot) {
  constexpr std::size_t slots = 3, requests = 300;
  RunQueue queue(slots);
  asio::thread_pool threads(4);
  std::atomic<std::size_t> ended{0}, ran{0};
  for (std::size_t i = 0; i < requests; ++i) {
    const auto delay = std::chrono::microseconds(i * 7919 % 400);
    asio::co_spawn(asio::make_strand(threads), admit_before(queue, delay, ran),
                   [&](std::exception_ptr) { ++ended; });
  }
  threads.join();
  EXPECT_EQ(ended.load(), requests);
  EXPECT_GT(ran.load(), 0u);

  Requests r;
  r.ask(queue, slots + 1);
  EXPECT_EQ(r.running(), slots) << "a slot was lost";
  EXPECT_EQ(r.waiting(), 1u);
}

}  // namespace
}  // namespace linkhost
