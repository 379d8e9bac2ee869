// For tests: runs one coroutine to its end, bounded in time, on an io_context the test runs
// itself (run_within) or on one that threads of the test already run (run_on).
//
//   asio::io_context io;
//   const int status = test::run_within(io, end_child(pid), 20s);   // T{} if it did not finish
//   auto sender = test::run_on(io.get_executor(), hub.attach("bob"), 20s);
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/asio.hpp"

namespace linkhost::test {

// Fails the test with what `failure` holds.
inline void report_thrown(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the coroutine threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the coroutine threw something other than an exception";
  }
}

// Runs `task` on `io` (restarted first) until it finishes or `limit` has passed; its value. A
// task that threw or did not finish in time fails the test and yields T{}.
template <class T>
T run_within(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure)
      report_thrown(failure);
    else
      result = std::move(value);
  });
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(result.has_value()) << "the coroutine did not finish within " << limit.count()
                                  << " ms";
  return result.value_or(T{});
}

// Runs `task` on `executor`, whose io_context other threads run, and waits until it finishes or
// `limit` has passed; its value. A task that threw or did not finish in time fails the test and
// yields T{} (a task still running goes on, and its value is dropped).
template <class T, class Executor>
T run_on(const Executor& executor, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // Shared with the completion handler, which may run after a timed-out wait has returned.
  auto done = std::make_shared<std::promise<std::optional<Value>>>();
  auto result = done->get_future();
  const auto finished = [done](std::exception_ptr failure, auto... value) {
    if (failure) report_thrown(failure);
    done->set_value(failure ? std::nullopt : std::optional<Value>(Value(std::move(value)...)));
  };
  asio::co_spawn(executor, std::move(task), finished);
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " ms";
    return T();
  }
  if constexpr (!std::is_void_v<T>) return result.get().value_or(T{});
}

}  // namespace linkhost::test
