#include "vorn/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "vorn/spawn.hpp"
#include "vorn/text.hpp"

namespace linkhost {
namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE for the calling thread while alive, so that writing to a child that stopped
// reading fails with EPIPE instead of ending the host. A SIGPIPE raised meanwhile by this thread
// is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what `fd` has now into `sink`; closes `fd` at end of stream or on a read error.
void drain(int& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
    return;
  }
}

// Writes as much of `pending` as `fd` takes now; closes `fd` once all is written or the child
// stopped reading (the rest of the input is then dropped).
void feed(int& fd, std::string_view& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), std::min<std::size_t>(pending.size(), 65536));
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  close_fd(fd);
}

int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// What a run collected and how it ended.
struct Collected {
  std::string out;
  std::string err;
  bool timed_out = false;
  int poll_errno = 0;
};

// Feeds the input and reads both output streams until both end, the deadline passes or poll
// fails. Closes every pipe end of `child` it finishes with.
Collected exchange(Child& child, std::string_view pending, Clock::time_point deadline) {
  Collected got;
  set_nonblocking(child.in);
  set_nonblocking(child.out);
  set_nonblocking(child.err);
  if (child.in >= 0 && pending.empty()) close_fd(child.in);
  while (child.in >= 0 || child.out >= 0 || child.err >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    const auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = {fd, events, 0};
    };
    add(child.in, POLLOUT);
    add(child.out, POLLIN);
    add(child.err, POLLIN);
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) {
      got.timed_out = true;
      break;
    }
    const int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      got.poll_errno = errno;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in)
        feed(child.in, pending);
      else if (fds[i].fd == child.out)
        drain(child.out, got.out);
      else if (fds[i].fd == child.err)
        drain(child.err, got.err);
    }
  }
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
  return got;
}

// The error text of a run that did not succeed: its first output line when it printed
// anything, what it wrote on standard error, and `how` it ended, one part per line.
std::string failure_text(const Collected& got, std::string_view how) {
  std::string text;
  if (!got.out.empty()) {
    text.append(to_valid_utf8(first_line(got.out)));
    text.push_back('\n');
  }
  std::string_view err = got.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
    err.remove_suffix(1);
  if (!err.empty()) {
    text.append(to_valid_utf8(err));
    text.push_back('\n');
  }
  text.append(how);
  return text;
}

}  // namespace

ProcessRunner::ProcessRunner(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

Result<std::string> ProcessRunner::run(std::span<const std::string_view> args,
                                       std::optional<std::string_view> input) const {
  // An argument is a C string: a NUL byte would silently cut it short, so a target "ops\0x"
  // would become "ops".
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find('\0') != std::string_view::npos)
      return fail(Error::invalid_data("cannot run " + program_ + ": argument " +
                                      std::to_string(i + 1) + " contains a NUL byte"));
  SpawnSpec command{.program = program_,
                    .args = {args.begin(), args.end()},
                    .in = input ? Stdio::pipe : Stdio::null,
                    .out = Stdio::pipe,
                    .err = Stdio::pipe};
  const SigpipeBlock sigpipe_blocked;
  const auto deadline = Clock::now() + timeout_;
  auto child = spawn(command);
  if (!child)
    return fail(
        Error{child.error().kind, "cannot start " + program_ + ": " + child.error().message});

  const Collected got = exchange(*child, input.value_or(std::string_view()), deadline);
  std::optional<int> status;
  if (!got.timed_out && got.poll_errno == 0)
    status = reap_within(
        child->pid,
        std::max(std::chrono::milliseconds(0),
                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
  if (!status) {
    // Invariant: the child is not reaped yet, so its pid still names its process group.
    signal_group(child->pid, SIGKILL);
    const int killed = reap(child->pid);
    if (got.poll_errno != 0)
      return fail(
          Error::io(failure_text(got, "poll: " + std::string(std::strerror(got.poll_errno)) + "; " +
                                          program_ + " " + describe_status(killed))));
    return fail(
        Error{ErrorKind::timed_out,
              failure_text(got, program_ + " timed out after " + std::to_string(timeout_.count()) +
                                    " ms and was killed with its process group")});
  }
  if (*status != 0)
    return fail(Error::other(failure_text(got, program_ + " " + describe_status(*status))));
  if (auto fault = utf8_fault(got.out))
    return fail(Error::invalid_data(
        failure_text(got, program_ + " wrote output that is not UTF-8: " + *fault)));
  return got.out;
}

}  // namespace linkhost
