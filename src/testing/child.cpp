/*
 * Starts child programs for tests and collects what they print. run() handles one child from start
 * to end in the calling thread: it feeds the input, polls both output streams, then reaps. Running
 * keeps a child going beside the test: a reader thread appends output under mu_ and signals
 * changed_, on which the waiting methods sleep. Its destructor wakes and joins that thread before
 * closing the descriptors it polls.
 */
#include "testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "testing/process.hpp"

namespace linkhost::test {
namespace {

// Resetting to -1 makes a second call harmless; without it, a number since reused for another file
// could be closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there on `fd` into `into`; false at the end of the stream or on an error.
bool read_some(int fd, std::string& into) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    // One read per call: after poll reports data the first read returns at once, but a second
    // could block.
    return true;
  }
}

// A pipe may accept only part of the bytes, so the rest is offered again until none is left.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Takes a raw wait status, not an exit code; a child ended by a signal matches no code.
bool exited_with(int status, int code) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Ran run(const std::string& program, std::vector<std::string> args,
        const std::optional<std::string>& input, std::chrono::milliseconds within) {
  Ran ran;
  auto child = spawn({.program = program,
                      .args = std::move(args),
                      .in = input ? Stdio::pipe : Stdio::null,
                      .out = Stdio::pipe,
                      .err = Stdio::pipe});
  if (!child) {
    ran.err = "cannot start " + program + ": " + child.error().message;
    return ran;
  }
  if (input) write_all(child->in, *input);
  // Closing the write end gives the child its end of input; a child that reads to the end would
  // otherwise keep waiting.
  close_fd(child->in);
  const auto deadline = Clock::now() + within;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll ignores an entry whose descriptor is -1 and leaves its revents at 0, so a finished
    // stream is not read again.
    pollfd fds[2] = {{out_open ? child->out : -1, POLLIN, 0},
                     {err_open ? child->err : -1, POLLIN, 0}};
    if (::poll(fds, 2, remaining_ms(deadline)) <= 0) continue;
    if (fds[0].revents && !read_some(child->out, ran.out)) out_open = false;
    if (fds[1].revents && !read_some(child->err, ran.err)) err_open = false;
  }
  std::optional<int> status;
  // Reaping shares the deadline with reading. If a stream is still open, status stays empty and
  // the child is treated as still running.
  if (!out_open && !err_open)
    status = reap_within(child->pid, std::chrono::milliseconds(remaining_ms(deadline)));
  if (!status) {
    ran.err += "\n(" + program + " was still running after the deadline)";
    finish(*child);
    return ran;
  }
  close_fd(child->out);
  close_fd(child->err);
  // Only a normal exit sets ran.status; any other ending is described in ran.err.
  if (WIFEXITED(*status))
    ran.status = WEXITSTATUS(*status);
  else
    ran.err += "\n(" + program + " " + describe_status(*status) + ")";
  return ran;
}

Running::Running(const std::string& program, std::vector<std::string> args) {
  auto child = spawn({.program = program,
                      .args = std::move(args),
                      .in = Stdio::null,
                      .out = Stdio::pipe,
                      .err = Stdio::pipe});
  if (!child) {
    err_ = "cannot start " + program + ": " + child.error().message;
    return;
  }
  child_ = *child;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    err_ = "no pipe for the reader thread";
    return;
  }
  reader_ = std::thread([this] { collect(); });
}

Running::~Running() {
  // The reader polls without a timeout, so the join could hang on a quiet child unless this byte
  // wakes it first.
  if (wake_[1] >= 0) write_all(wake_[1], "x");
  if (reader_.joinable()) reader_.join();
  if (!status_ && child_.pid > 0) finish(child_);
  close_fd(child_.out);
  close_fd(child_.err);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

std::string Running::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Running::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Running::wait_for(const Ready& ready, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  // ready runs with mu_ held, so it must judge by its arguments and not call out() or err().
  changed_.wait_for(lock, within, [&] { return output_ended_ || ready(out_, err_); });
  return ready(out_, err_);
}

// Lines are taken in order and out_ keeps its text. With "a\nbc\n", the first call finds the line
// feed at 1, returns "a" and sets lines_taken_ to 2; the next returns "bc" and sets it to 5. Text
// without a line feed yields nullopt and is not consumed.
std::optional<std::string> Running::next_line(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  const auto line_feed = [&] { return out_.find('\n', lines_taken_); };
  changed_.wait_for(lock, within,
                    [&] { return output_ended_ || line_feed() != std::string::npos; });
  const auto end = line_feed();
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.substr(lines_taken_, end - lines_taken_);
  lines_taken_ = end + 1;
  return line;
}

std::optional<int> Running::stop(int signal, std::chrono::milliseconds within) {
  // A reaped pid may already belong to another process, so it must not be signalled again.
  if (status_) return status_;
  if (child_.pid <= 0) return std::nullopt;
  ::kill(child_.pid, signal);
  return wait_exit(within);
}

std::optional<int> Running::wait_exit(std::chrono::milliseconds within) {
  if (status_) return status_;
  if (child_.pid <= 0) return std::nullopt;
  status_ = reap_within(child_.pid, within);
  if (status_) {
    std::unique_lock lock(mu_);
    // The reader may still be draining the pipes after the exit, so this lets out() and err() fill
    // up. The wait is bounded because the streams can outlive the child.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return output_ended_; });
  }
  return status_;
}

// Invariant: only this thread reads the child's pipes; it stops at the end of both streams or
// when woken, whichever comes first (a grandchild may hold a stream open).
void Running::collect() {
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? child_.out : -1, POLLIN, 0},
                     {err_open ? child_.err : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    // Reading into locals keeps mu_ free during the system calls; it is held only for the append.
    std::string out, err;
    if (fds[0].revents && !read_some(child_.out, out)) out_open = false;
    if (fds[1].revents && !read_some(child_.err, err)) err_open = false;
    {
      std::lock_guard lock(mu_);
      out_ += out;
      err_ += err;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a waiter cannot miss the change between testing its condition and
    // going to sleep.
    output_ended_ = true;
  }
  changed_.notify_all();
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Matches do not overlap, as the search resumes after the whole needle: "aa" occurs twice in
  // "aaaa".
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Each line is copied into its own string, so the result may outlive text.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  files::for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

}  // namespace linkhost::test
