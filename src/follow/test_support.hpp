// Helpers for the follow module's tests: coroutines and receives under a time bound.
//
//   asio::io_context context;
//   spawn_bounded(context.get_executor(), body(...));  run(context);
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "follow/channel.hpp"

namespace linkhost::follow_test {

using namespace std::chrono_literals;

inline asio::awaitable<bool> finishes_within(asio::awaitable<void> body,
                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(body) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

// The next item of `rx`, or nothing when none came within `limit` (the receive is cancelled).
inline asio::awaitable<std::optional<broadcast::Received>> receive_within(
    broadcast::Receiver& rx, std::chrono::microseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator merges the receive's alternatives with the timer's monostate.
  auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
  co_return std::visit(
      [](auto& v) -> std::optional<broadcast::Received> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return std::nullopt;
        } else {
          return broadcast::Received(std::move(v));
        }
      },
      first);
}

// Starts `body` on `executor`. The test fails when the body throws, or when it has not finished
// within `limit`, in which case it is cancelled.
inline void spawn_bounded(asio::any_io_executor executor, asio::awaitable<void> body,
                          std::chrono::milliseconds limit = 10s) {
  asio::co_spawn(executor, finishes_within(std::move(body), limit),
                 [limit](std::exception_ptr failure, bool finished) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       ADD_FAILURE() << "coroutine threw: " << e.what();
                     }
                   } else if (!finished) {
                     ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
                   }
                 });
}

// Runs `context` on `threads` threads until it runs out of work.
inline void run(asio::io_context& context, int threads = 1) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& t : pool)
    t.join();
}

}  // namespace linkhost::follow_test
