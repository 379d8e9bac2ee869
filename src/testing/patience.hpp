// How long the tests' blocking waits last, and a bounded poll for a condition. Every wait of the
// test helpers is bounded by a deadline; nothing sleeps a fixed time.
//
//   EXPECT_TRUE(test::eventually([&] { return fs::exists(socket); }));
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace linkhost::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest any single wait of a test lasts: generous for a loaded two-core machine, and still
// far inside the test's time limit.
inline constexpr std::chrono::milliseconds patience = 10s;

// The milliseconds left until `deadline`, for poll(2): none once it has passed, at most a minute.
inline int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

// Polls `done` until it holds or `within` has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = patience) {
  const auto deadline = Clock::now() + within;
  for (auto pause = 5ms;; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace linkhost::test
