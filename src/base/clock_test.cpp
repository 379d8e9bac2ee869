/*
 * Checks now_ms by bracketing one call between two direct readings of the system clock, so no
 * fixed time is needed.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace linkhost {
namespace {

TEST(NowMs, ReadsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Both bounds are inclusive, since all three readings may fall in the same millisecond.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace linkhost
