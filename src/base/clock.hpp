// The wall clock as the stores and the wire write it.
#pragma once

#include <chrono>
#include <cstdint>

namespace linkhost {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
inline std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace linkhost
