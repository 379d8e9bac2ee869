// Starting a child program without a shell, and ending it. Shared by the CLI runner (one-shot
// runs), the follow hub (long-running follow children) and the daemon (the inbound command).
//
//   auto child = spawn({.program = "vorn", .args = {"endpoint", "list"}});
//   ... read child->out ...
//   int status = co_await end_child(child->pid, {.grace = 2s});  // SIGTERM, grace, SIGKILL, reap
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace linkhost {

// How one of the child's standard streams is connected: to the null device, to a pipe whose
// other end we keep, or to the same stream of ours.
enum class Stdio { null, pipe, inherit };

// A program to run: what `spawn` starts.
struct Command {
  std::string program;            // a name looked up in PATH, or a path
  std::vector<std::string> args;  // the arguments after the program name, one element each
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::null;
};

// A started child. The child leads a process group of its own, so that it can be stopped
// together with whatever it started. Our ends of its pipes are close-on-exec; -1 when a stream
// is not piped. The owner closes the descriptors and reaps the child.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `command.program` with posix_spawnp, the arguments handed over element by element. The
// child inherits no descriptor but its three standard streams. On failure the error's message
// is the system's description of the fault (for instance "No such file or directory"). An
// argument holding a NUL byte cannot be passed whole: it starts nothing and fails.
[[nodiscard]] Result<Child> spawn(const Command& command);

// Our end of one of the child's pipes on `executor`, owning `fd`; not open when the stream is not
// piped (`fd` < 0), and `fd` closed when it cannot be registered with the reactor.
asio::posix::stream_descriptor pipe_end(const asio::any_io_executor& executor, int fd);

// Sends `signal` to the child's process group.
void signal_group(pid_t pid, int signal);

// Waits, without blocking the thread, until the child has ended; reaps it and returns its wait
// status (-1 when it cannot be waited for). Cancellable: a cancelled wait returns -1 and leaves
// the child unreaped.
asio::awaitable<int> reaped(pid_t pid);

struct EndSteps {
  // How long the child may take to end by itself before it is asked to (0: ask at once).
  std::chrono::milliseconds patience{0};
  // How long it has after SIGTERM before its process group is killed.
  std::chrono::milliseconds grace{2000};
};

// Ends the child and its process group: waits up to `patience` for it to end by itself, sends
// SIGTERM, waits up to `grace`, then sends SIGKILL; always reaps it. Returns its wait status.
asio::awaitable<int> end_child(pid_t pid, EndSteps steps);

// Kills the child's process group at once and reaps it, blocking (a killed process ends in a
// moment). For owners that cannot wait: destructors, a torn-down execution context.
int kill_and_reap(pid_t pid);

// Kills and reaps the child it holds when destroyed, unless released first: no child outlives
// the task that started it, even when the task is destroyed without running to its end.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) kill_and_reap(pid_);
  }
  pid_t pid() const { return pid_; }
  // The child has been reaped: its pid may be reused and must not be signalled again.
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

// "exited with status 3", "killed by signal 9 (Killed)".
std::string describe_status(int status);

}  // namespace linkhost
