// Starting a child program without a shell, and ending it. Shared by the CLI runner (one-shot
// runs) and the follow hub (long-running follow children).
//
//   auto child = spawn({.program = "vorn", .args = {"endpoint", "list"}});
//   ... read child->out ...
//   finish(*child);   // SIGTERM to its group, then reap
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "files/files.hpp"

namespace linkhost {

// How one of the child's standard streams is connected: to the null device, to a pipe whose
// other end we keep, or to the same stream of ours.
enum class Stdio { null, pipe, inherit };

struct SpawnSpec {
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
// is the system's description of the fault (for instance "No such file or directory").
Result<Child> spawn(const SpawnSpec& command);

// Sends `signal` to the child's process group.
void signal_group(pid_t pid, int signal);

// Waits for the child to end (EINTR retried) and returns its wait status, or -1.
int reap(pid_t pid);

// Waits up to `within` for the child to end without blocking past it; returns its wait status,
// or nothing when it is still running.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds within);

// Ends the child: SIGTERM to its group, a grace period, then SIGKILL; reaps it and closes the
// pipe ends still open in `child`. Blocks for at most the grace period plus a moment.
void finish(Child& child, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// "exited with status 3", "killed by signal 9 (Killed)".
std::string describe_status(int status);

}  // namespace linkhost
