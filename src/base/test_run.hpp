// For tests: runs one coroutine to its end on an io_context, bounded in time.
//
//   asio::io_context io;
//   const int status = test::run_within(io, end_child(pid), 20s);   // T{} if it did not finish
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "base/asio.hpp"

namespace linkhost::test {

// Runs `task` on `io` (restarted first) until it finishes or `limit` has passed; its value. A
// task that threw or did not finish in time fails the test and yields T{}.
template <class T>
T run_within(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (!failure) {
      result = std::move(value);
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the coroutine threw: " << e.what();
    }
  });
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(result.has_value()) << "the coroutine did not finish within " << limit.count()
                                  << " ms";
  return result.value_or(T{});
}

}  // namespace linkhost::test
