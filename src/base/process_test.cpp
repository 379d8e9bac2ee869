/*
 * Runs real /bin/sh children and checks how they end, including that none is left as a zombie. A
 * test starts a child, drives the coroutine under test on an io_context of its own, and then asks
 * the kernel directly with a non-blocking waitpid. That call gives 0 while the child still runs
 * and -1 once it has been reaped, so it must come after the code under test: it would itself reap
 * a child that had ended.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "testing/run.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;

// With `in` and `err` null by default and `out` set so here, no pipe is made and the caller has
// only the pid to look after.
Child start_sh(const std::string& script) {
  auto child = spawn({.program = "/bin/sh", .args = {"-c", script}, .out = Stdio::null});
  EXPECT_TRUE(child.has_value()) << child.error().message;
  return child.value_or(Child{});
}

// Runs `body` to its end on a fresh context; fails the test if it takes longer than 20 s.
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  return test::run_within(io, std::move(body), 20s);
}

TEST(Spawn, RefusesWhatCannotRunAsGiven) {
  auto missing = spawn({.program = "/nonexistent/linkhost-test-program", .args = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // The explicit length 3 keeps the bytes after the NUL, which a plain C string would lose.
  // Arguments count from one without the program, so index 1 is reported as argument 2.
  auto nul = spawn({.program = "/bin/true", .args = {"a", std::string("b\0c", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(nul.error().message, "argument 2 contains a NUL byte");
}

struct EndCase {
  const char* name;
  const char* script;
  EndSteps steps;
  int exit_code;  // -1: expect `signal`
  int signal;
};

// The signals go to the whole group, so `sleep` gets them along with its shell. An ignored signal
// stays ignored across exec, so in the last row neither yields to SIGTERM, and SIGKILL follows
// after about 300 + 200 ms.
TEST(EndChild, AsksThenInsistsAndAlwaysReaps) {
  const EndCase cases[] = {
      {"ends_by_itself_within_patience", "exit 3", {.patience = 10s, .grace = 10s}, 3, 0},
      {"obeys_term", "sleep 30", {.patience = 0ms, .grace = 10s}, -1, SIGTERM},
      {"patience_runs_out_then_term", "sleep 30", {.patience = 50ms, .grace = 10s}, -1, SIGTERM},
      // The patience lets the shell set its trap first.
      {"ignores_term_and_is_killed",
       "trap '' TERM; sleep 30",
       {.patience = 300ms, .grace = 200ms},
       -1,
       SIGKILL},
  };
  for (const auto& c : cases) {
    const Child child = start_sh(c.script);
    const int status = run(end_child(child.pid, c.steps));
    if (c.exit_code >= 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code)
          << c.name << ": " << describe_status(status);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
          << c.name << ": " << describe_status(status);
    }
    EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1) << c.name << ": reaped already";
  }
}

TEST(Reaped, ACancelledWaitLeavesTheChildRunning) {
  const Child child = start_sh("sleep 30");
  auto race = [](pid_t pid) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // When the timer finishes first, `||` cancels the wait inside `reaped`, and the index is 1.
    auto first = co_await (reaped(pid) || timer.async_wait(use_tuple));
    co_return static_cast<int>(first.index());
  };
  EXPECT_EQ(run(race(child.pid)), 1) << "the timer wins";
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "still running, not reaped";
  const int status = kill_and_reap(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
}

TEST(ChildGuard, KillsAndReapsWhatItStillHolds) {
  const Child child = start_sh("sleep 30");
  { ChildGuard guard(child.pid); }
  // The guard's destructor blocks until the child is reaped, so this look needs no delay.
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);
}

TEST(DescribeStatus, SaysHowAChildEnded) {
  // Linux keeps the exit code in the second byte, so 3 << 8 is a normal exit with 3; a terminating
  // signal sits in the low seven bits, so a bare 9 means SIGKILL.
  EXPECT_EQ(describe_status(3 << 8), "exited with status 3");
  EXPECT_EQ(describe_status(SIGKILL), "killed by signal 9 (Killed)");
  EXPECT_EQ(describe_status(-1), "ended in an unknown way");
}

}  // namespace
}  // namespace linkhost
