/*
 * Starts a program in a process group of its own and brings it to an end. The spawn call sets up
 * pipes, stream redirections and signal state, then hands the caller our pipe ends and the pid.
 * Ending goes through the group signal and the two waiting functions, which return a raw wait
 * status, or -1 if waiting failed; that value can be put into words at the end.
 */
#include "vorn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace linkhost {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

// Resets the caller's variable to -1, so closing the same field again does nothing and cannot hit
// a reused descriptor number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<Child> spawn(const SpawnSpec& command) {
  Pipe pipes[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p.read);
      close_fd(p.write);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      // Saved first, because the closes that follow may overwrite errno.
      int err = errno;
      close_all();
      return fail(Error::io(std::strerror(err)));
    }
    pipes[i] = {fds[0], fds[1]};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      // The child's end: stdin reads, stdout and stderr write. dup2 clears close-on-exec.
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i].read : pipes[i].write, i);
    } else if (modes[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Nothing of the host beyond the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so without these two settings a SIGTERM
  // blocked in the host would stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Zero makes the child's own pid its group id, which is what lets the group be signalled by
  // negated pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // Two extra slots hold the program name and the closing null: two arguments give four entries.
  // The pointers borrow the strings of `command`.
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return fail(Error{rc == ENOENT ? ErrorKind::not_found : ErrorKind::io, std::strerror(rc)});
  }

  Child child;
  child.pid = pid;
  // While we held a write end of an output pipe, reading it would never reach end of file.
  close_fd(pipes[0].read);
  close_fd(pipes[1].write);
  close_fd(pipes[2].write);
  child.in = pipes[0].write;
  child.out = pipes[1].read;
  child.err = pipes[2].read;
  return child;
}

void signal_group(pid_t pid, int signal) {
  // A pid of 0 would address the host's own group.
  if (pid > 0) ::kill(-pid, signal);
}

int reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do
    r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return r == pid ? status : -1;
}

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32, then 50 ms, so a quick exit is noticed early and a slow
    // one costs few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void finish(Child& child, std::chrono::milliseconds grace) {
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
  if (child.pid <= 0) return;
  signal_group(child.pid, SIGTERM);
  if (!reap_within(child.pid, grace)) {
    signal_group(child.pid, SIGKILL);
    reap(child.pid);
  }
  // Once reaped, the pid may be reused; clearing it makes a second call return early.
  child.pid = -1;
}

std::string describe_status(int status) {
  if (status < 0) return "ended in an unknown way";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "ended with wait status " + std::to_string(status);
}

}  // namespace linkhost
