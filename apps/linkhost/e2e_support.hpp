// Driving the real programs from the end-to-end tests: one-shot runs with their output captured,
// long-running children whose output a thread of their own collects, a raw frame client over
// loopback TCP, and a look at the process table to tell which children a process left behind.
// Every wait is bounded by a deadline; nothing sleeps a fixed time.
//
//   Ran pong = run(LINKPHONE_PROGRAM, {"--connect", where, "--token", token, "ping"});
//   Running host(LINKHOST_PROGRAM, {"--listen", "127.0.0.1:0"});  host.wait_for(listening);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/test_process.hpp"
#include "proto/frame.hpp"

namespace linkhost::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest any single wait of a test lasts: generous for a loaded two-core machine, and still
// far inside the test's time limit.
inline constexpr std::chrono::milliseconds patience = 10s;

namespace internal {

inline int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there on `fd` into `into`; false at the end of the stream or on an error.
inline bool read_some(int fd, std::string& into) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace internal

// The wait status `status` is a normal exit with `code`.
inline bool exited_with(int status, int code) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// What a one-shot run came to.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally within the deadline
  std::string out;
  std::string err;
};

// Runs `program` to its end with `input` (if any) on its standard input, capturing both output
// streams. A run still going after `within` is ended (its process group terminated, then
// killed) and reported with status -1 and a note on `err`.
inline Ran run(const std::string& program, std::vector<std::string> args,
               const std::optional<std::string>& input = std::nullopt,
               std::chrono::milliseconds within = patience) {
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
  if (input) internal::write_all(child->in, *input);
  internal::close_fd(child->in);
  const auto deadline = Clock::now() + within;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? child->out : -1, POLLIN, 0},
                     {err_open ? child->err : -1, POLLIN, 0}};
    if (::poll(fds, 2, internal::remaining_ms(deadline)) <= 0) continue;
    if (fds[0].revents && !internal::read_some(child->out, ran.out)) out_open = false;
    if (fds[1].revents && !internal::read_some(child->err, ran.err)) err_open = false;
  }
  std::optional<int> status;
  if (!out_open && !err_open)
    status =
        test::reap_within(child->pid, std::chrono::milliseconds(internal::remaining_ms(deadline)));
  if (!status) {
    ran.err += "\n(" + program + " was still running after the deadline)";
    test::finish(*child);
    return ran;
  }
  internal::close_fd(child->out);
  internal::close_fd(child->err);
  if (WIFEXITED(*status))
    ran.status = WEXITSTATUS(*status);
  else
    ran.err += "\n(" + program + " " + describe_status(*status) + ")";
  return ran;
}

// A long-running child with its standard output and standard error piped; a thread collects
// both as they arrive. The destructor ends the child (its process group terminated, then
// killed after a grace period) if it still runs, and reaps it.
class Running {
 public:
  using Ready = std::function<bool(const std::string& out, const std::string& err)>;

  Running(const std::string& program, std::vector<std::string> args) {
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
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (wake_[1] >= 0) internal::write_all(wake_[1], "x");
    if (reader_.joinable()) reader_.join();
    if (!status_ && child_.pid > 0) test::finish(child_);
    internal::close_fd(child_.out);
    internal::close_fd(child_.err);
    internal::close_fd(wake_[0]);
    internal::close_fd(wake_[1]);
  }

  bool started() const { return reader_.joinable(); }
  pid_t pid() const { return child_.pid; }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until `ready` holds for the output collected so far (checked under the lock, so it
  // must not block); false when it still does not once the output has ended or `within` passed.
  bool wait_for(const Ready& ready, std::chrono::milliseconds within = patience) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, within, [&] { return output_ended_ || ready(out_, err_); });
    return ready(out_, err_);
  }

  // Whether the child's status is known: it ended and was reaped.
  bool reaped() const { return status_.has_value(); }

  // Sends `signal` to the child alone (not its group) and waits for it to end; its wait status,
  // or nothing when it is still running after `within`.
  std::optional<int> stop(int signal, std::chrono::milliseconds within = patience) {
    if (status_) return status_;
    if (child_.pid <= 0) return std::nullopt;
    ::kill(child_.pid, signal);
    return wait_exit(within);
  }

  // Waits for the child to end by itself; its wait status, or nothing after `within`.
  std::optional<int> wait_exit(std::chrono::milliseconds within = patience) {
    if (status_) return status_;
    if (child_.pid <= 0) return std::nullopt;
    status_ = test::reap_within(child_.pid, within);
    return status_;
  }

 private:
  // Invariant: only this thread reads the child's pipes; it stops at the end of both streams or
  // when woken, whichever comes first (a grandchild may hold a stream open).
  void collect() {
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
      std::string out, err;
      if (fds[0].revents && !internal::read_some(child_.out, out)) out_open = false;
      if (fds[1].revents && !internal::read_some(child_.err, err)) err_open = false;
      {
        std::lock_guard lock(mu_);
        out_ += out;
        err_ += err;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      output_ended_ = true;
    }
    changed_.notify_all();
  }

  Child child_;
  int wake_[2] = {-1, -1};
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;            // guarded by mu_
  std::string err_;            // guarded by mu_
  bool output_ended_ = false;  // guarded by mu_
};

// How often `needle` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  files::for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// Polls `done` until it holds or `within` has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = patience) {
  const auto deadline = Clock::now() + within;
  for (auto pause = 5ms;; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// One process as the process table shows it.
struct ProcessInfo {
  pid_t pid = -1;
  pid_t parent = -1;
  char state = '?';         // 'Z' for a zombie
  std::uint64_t start = 0;  // start time in clock ticks since boot; tells a reused pid apart
  std::string command;      // the argument vector joined by spaces
};

inline std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  auto stat = files::read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // "PID (COMM) STATE PPID ..." where COMM may hold anything, so fields count from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // After the command come the state (field 3 of proc(5)), the parent (4) ... the start time (22).
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0][0];
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), info.parent);
  std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), info.start);
  if (auto cmdline = files::read_file(dir / "cmdline")) {
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    while (!cmdline->empty() && cmdline->back() == ' ')
      cmdline->pop_back();
    info.command = std::move(*cmdline);
  }
  return info;
}

// The processes whose parent is `parent` now.
inline std::vector<ProcessInfo> children_of(pid_t parent) {
  std::vector<ProcessInfo> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    if (auto info = process_info(pid); info && info->parent == parent)
      children.push_back(std::move(*info));
  }
  return children;
}

// Whether the process `then` describes is still running: the same pid with the same start time,
// and not a zombie.
inline bool still_running(const ProcessInfo& then) {
  const auto now = process_info(then.pid);
  return now && now->start == then.start && now->state != 'Z';
}

// A frame as it goes on the wire: the 4-byte big-endian length, then the body.
// A blocking stream socket (TCP to loopback, or a Unix socket) for raw bytes and frames, every
// read bounded by a deadline.
class Connection {
 public:
  // From `source`, an address of the loopback range 127.0.0.0/8 (every one of them is this
  // machine), so that a test can be many peers.
  static Connection tcp_from(std::uint16_t port, const std::string& source) {
    Connection c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (c.fd_ >= 0 && (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                       ::bind(c.fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0))
      internal::close_fd(c.fd_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd_ >= 0 &&
        ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      internal::close_fd(c.fd_);
    return c;
  }
  static Connection tcp(std::uint16_t port) {
    Connection c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd_ >= 0 &&
        ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      internal::close_fd(c.fd_);
    return c;
  }
  static Connection unix_socket(const std::filesystem::path& path) {
    Connection c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
      internal::close_fd(c.fd_);
      return c;
    }
    std::copy(text.begin(), text.end(), address.sun_path);
    if (c.fd_ >= 0 &&
        ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      internal::close_fd(c.fd_);
    return c;
  }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() { internal::close_fd(fd_); }

  bool connected() const { return fd_ >= 0; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // No more bytes from this side; reading goes on.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The body of the next frame; nothing when the stream ends or fails first, or no whole frame
  // arrives within `within`.
  std::optional<std::string> read_frame(std::chrono::milliseconds within = patience) {
    const auto deadline = Clock::now() + within;
    if (!fill(4, deadline)) return std::nullopt;
    const std::size_t length = link_proto::frame_length(buffer_.data());
    if (!fill(4 + length, deadline)) return std::nullopt;
    std::string body = buffer_.substr(4, length);
    buffer_.erase(0, 4 + length);
    return body;
  }

  // The next line, without its line feed; nothing when the stream ends or fails first, or no
  // whole line arrives within `within`.
  std::optional<std::string> read_line(std::chrono::milliseconds within = patience) {
    const auto deadline = Clock::now() + within;
    for (std::size_t lf; (lf = buffer_.find('\n')) == std::string::npos;)
      if (!fill(buffer_.size() + 1, deadline)) return std::nullopt;
    const std::size_t lf = buffer_.find('\n');
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    return line;
  }

  // The next `size` bytes; nothing when the stream ends or fails first, or they do not arrive
  // within `within`.
  std::optional<std::string> read_exactly(std::size_t size,
                                          std::chrono::milliseconds within = patience) {
    if (!fill(size, Clock::now() + within)) return std::nullopt;
    std::string bytes = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return bytes;
  }

  // Whether the peer ends the stream (an orderly end or a reset) within `within`, with no
  // further byte before the end.
  bool ends_within(std::chrono::milliseconds within = patience) {
    const auto deadline = Clock::now() + within;
    while (buffer_.empty() && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, internal::remaining_ms(deadline)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  bool fill(std::size_t size, Clock::time_point deadline) {
    while (buffer_.size() < size) {
      if (fd_ < 0 || Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, internal::remaining_ms(deadline)) <= 0) continue;
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace linkhost::e2e
