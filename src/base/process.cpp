#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace linkhost {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

[[nodiscard]] Result<Child> spawn(const Command& command) {
  // An argument is a C string: a NUL byte would silently cut it short, so a target "ops\0x"
  // would become "ops".
  for (std::size_t i = 0; i < command.args.size(); ++i)
    if (command.args[i].find('\0') != std::string::npos)
      return fail(
          Error::invalid_data("argument " + std::to_string(i + 1) + " contains a NUL byte"));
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
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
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
  close_fd(pipes[0].read);
  close_fd(pipes[1].write);
  close_fd(pipes[2].write);
  child.in = pipes[0].write;
  child.out = pipes[1].read;
  child.err = pipes[2].read;
  return child;
}

void signal_group(pid_t pid, int signal) {
  if (pid > 0) ::kill(-pid, signal);
}

namespace {

using Clock = std::chrono::steady_clock;

// The child's status if it has ended (and is now reaped); nothing while it runs.
std::optional<int> try_reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return -1;
  }
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

asio::posix::stream_descriptor pipe_end(const asio::any_io_executor& executor, int fd) {
  asio::posix::stream_descriptor d(executor);
  if (fd < 0) return d;
  error_code ec;
  d.assign(fd, ec);
  if (ec) ::close(fd);
  return d;
}

asio::awaitable<int> reaped(pid_t pid) {
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor ended(executor);
  if (const int fd = open_pidfd(pid); fd >= 0) {
    // Registration may fail (no room in the reactor): the descriptor is then closed here and
    // the wait polls.
    error_code ec;
    ended.assign(fd, ec);
    if (ec) ::close(fd);
  }
  if (ended.is_open()) {
    for (;;) {
      if (auto status = try_reap(pid)) co_return *status;
      auto [ec] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      if (ec == asio::error::operation_aborted) co_return -1;
    }
  }
  // No process descriptor: poll, backing off to 50 ms between looks.
  asio::steady_timer timer(executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_reap(pid)) co_return *status;
    timer.expires_after(pause);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) co_return -1;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {

// The child's status if it ends within `limit`; nothing otherwise (it is then not reaped).
asio::awaitable<std::optional<int>> reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds(0)) co_return try_reap(pid);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (reaped(pid) || timer.async_wait(use_tuple));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<int> end_child(pid_t pid, EndSteps steps) {
  if (auto status = co_await reaped_within(pid, steps.patience)) co_return *status;
  signal_group(pid, SIGTERM);
  if (auto status = co_await reaped_within(pid, steps.grace)) co_return *status;
  signal_group(pid, SIGKILL);
  co_return co_await reaped(pid);
}

int kill_and_reap(pid_t pid) {
  signal_group(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do
    r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return r == pid ? status : -1;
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
