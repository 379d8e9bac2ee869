// Blocking waits for the children that tests start (bounded, for threads that may block), and a
// look at the process table to tell which children a process left behind.
//
//   auto status = test::reap_within(child.pid, 5s);   // nothing if it still runs
//   test::finish(child);                              // SIGTERM, a grace period, SIGKILL, reaped
//   for (const auto& child : test::children_of(daemon_pid)) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace linkhost::test {

// Waits up to `within` for the child to end; returns its wait status (-1 when it cannot be
// waited for), or nothing when it is still running.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds within);

// Ends the child: SIGTERM to its group, a grace period, then SIGKILL; reaps it and closes the
// pipe ends still open in `child`.
void finish(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(2));

// One process as the process table shows it.
struct ProcessInfo {
  pid_t pid = -1;
  pid_t parent = -1;
  char state = '?';         // 'Z' for a zombie
  std::uint64_t start = 0;  // start time in clock ticks since boot; tells a reused pid apart
  std::string command;      // the argument vector joined by spaces
};

std::optional<ProcessInfo> process_info(pid_t pid);

// The processes whose parent is `parent` now.
std::vector<ProcessInfo> children_of(pid_t parent);

// Whether the process `then` describes is still running: the same pid with the same start time,
// and not a zombie.
bool still_running(const ProcessInfo& then);

}  // namespace linkhost::test
