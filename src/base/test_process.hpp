// Blocking waits for the children that tests start: bounded, for threads that may block.
//
//   auto status = test::reap_within(child.pid, 5s);   // nothing if it still runs
//   test::finish(child);                              // SIGTERM, a grace period, SIGKILL, reaped
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/process.hpp"

namespace linkhost::test {

// Waits up to `within` for the child to end; returns its wait status (-1 when it cannot be
// waited for), or nothing when it is still running.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Ends the child: SIGTERM to its group, a grace period, then SIGKILL; reaps it and closes the
// pipe ends still open in `child`.
inline void finish(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (child.pid <= 0) return;
  signal_group(child.pid, SIGTERM);
  if (!reap_within(child.pid, grace)) kill_and_reap(child.pid);
  child.pid = -1;
}

}  // namespace linkhost::test
