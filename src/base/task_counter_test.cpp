#include "base/task_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using namespace wait_test;

TEST(TaskCounter, WaitIdleCompletesAtOnceWhenNothingRuns) {
  TaskCounter tasks;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, tasks.wait_idle(), [&](std::exception_ptr, bool) { done = true; });
  io.run_for(5s);
  EXPECT_TRUE(done);
}

// Tickets released on many threads, the last one wakes the waiter; a moved ticket counts once.
TEST(TaskCounter, WaitIdleCompletesOnlyAfterTheLastTicketIsGone) {
  TaskCounter tasks;
  constexpr int count = 64;
  std::vector<TaskCounter::Ticket> tickets;
  for (int i = 0; i < count; ++i)
    tickets.push_back(tasks.enter());
  TaskCounter::Ticket moved = std::move(tickets.back());
  tickets.pop_back();
  moved = tasks.enter();  // assigning releases the ticket it held
  EXPECT_EQ(tasks.count(), static_cast<std::size_t>(count));

  asio::io_context io;
  std::atomic<bool> idle{false};
  asio::co_spawn(io, tasks.wait_idle(), [&](std::exception_ptr, bool) { idle = true; });
  std::thread waiter([&] { io.run_for(10s); });

  asio::thread_pool pool(4);
  std::atomic<int> released{0};
  for (auto& ticket : tickets)
    asio::post(pool, [&released, t = std::move(ticket)]() mutable {
      t = TaskCounter::Ticket();
      ++released;
    });
  pool.join();
  EXPECT_EQ(released, count - 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(idle) << "one ticket is still held";
  moved = TaskCounter::Ticket();
  waiter.join();
  EXPECT_TRUE(idle);
  EXPECT_EQ(tasks.count(), 0u);
}

// A stop that gives up waiting (its deadline, or whoever asked going away) leaves no waiter
// behind: the race ends, later waits still see the tasks, and the last ticket wakes them.
class TaskCounterInterrupt : public ::testing::TestWithParam<Interrupt> {};

TEST_P(TaskCounterInterrupt, AnAbandonedWaitLeavesAndLaterWaitsStillWork) {
  TaskCounter tasks;
  auto ticket = std::make_optional(tasks.enter());
  asio::io_context io;
  std::optional<std::optional<bool>> first;
  asio::co_spawn(io, interrupted(tasks.wait_idle(), GetParam()),
                 [&](std::exception_ptr, std::optional<bool> idle) { first = idle; });
  io.run_for(10s);  // ends once the race is over: nothing is left parked
  ASSERT_TRUE(first.has_value()) << "the interrupted wait never let go";
  EXPECT_FALSE(first->has_value()) << "a task still counts";

  std::optional<bool> second;
  io.restart();
  asio::co_spawn(io, tasks.wait_idle(), [&](std::exception_ptr, bool idle) { second = idle; });
  io.poll();
  EXPECT_FALSE(second.has_value());
  ticket.reset();
  io.run_for(10s);
  EXPECT_EQ(second, std::optional<bool>(true));
}

INSTANTIATE_TEST_SUITE_P(Waits, TaskCounterInterrupt,
                         ::testing::Values(Interrupt::deadline, Interrupt::peer_close),
                         [](const auto& info) { return name(info.param); });

}  // namespace
}  // namespace linkhost
