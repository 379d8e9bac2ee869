// The messages delivered to a name, and their listeners: printing them, or writing them to the
// host's inbound socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <thread>

#include "commands.hpp"
#include "io.hpp"
#include "proto/json.hpp"

namespace vorn_sim {
namespace {

namespace files = linkhost::files;

// Prints the inbox messages no listener has taken yet and marks them taken. False when the
// reader is gone.
[[nodiscard]] Result<bool> take_new(const fs::path& world, const std::string& name) {
  auto lock = WorldLock::take(world, true);
  if (!lock) return fail(lock.error());
  auto text = files::read_file(inbox_path(world, name));
  if (!text)
    return text.error().kind == linkhost::ErrorKind::not_found ? Result<bool>(true)
                                                               : fail(text.error());
  auto taken = taken_count(world, name);
  if (!taken) return fail(taken.error());
  std::uint64_t index = 0, printed = *taken;
  bool reader_gone = false;
  files::for_each_line(*text, [&](std::string_view line) {
    if (index++ < *taken || reader_gone) return;
    if (!emit_line(line))
      reader_gone = true;
    else
      ++printed;
  });
  if (printed != *taken)
    if (auto r = set_taken_count(world, name, printed); !r) return fail(r.error());
  return !reader_gone;
}

// The messages of `name`'s inbox from the `from`-th on (counted from 0), read under the shared
// lock.
[[nodiscard]] Result<std::vector<std::string>> inbox_from(const fs::path& world,
                                                          const std::string& name,
                                                          std::uint64_t from) {
  auto lock = WorldLock::take(world, false);
  if (!lock) return fail(lock.error());
  auto text = files::read_file(inbox_path(world, name));
  if (!text)
    return text.error().kind == linkhost::ErrorKind::not_found
               ? Result<std::vector<std::string>>(std::vector<std::string>{})
               : fail(text.error());
  std::vector<std::string> lines;
  std::uint64_t index = 0;
  files::for_each_line(*text, [&](std::string_view line) {
    if (index++ >= from) lines.emplace_back(line);
  });
  return lines;
}

[[nodiscard]] Result<void> mark_taken(const fs::path& world, const std::string& name,
                                      std::uint64_t taken) {
  auto lock = WorldLock::take(world, true);
  if (!lock) return fail(lock.error());
  return set_taken_count(world, name, taken);
}

// A connected Unix socket to `path`, or -1.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host's side of one connection: messages go out as lines, and each is taken from the
// inbox only once the host has acknowledged it as stored. Messages in flight are at most a
// window; a refused one is sent again after a pause (and given up after a few refusals).
class SocketFeed {
 public:
  SocketFeed(fs::path world, std::string name) : world_(std::move(world)), name_(std::move(name)) {}

  // Serves one connection until it breaks or a stop is asked for; false on a world failure.
  bool serve(int fd) {
    auto taken = taken_count(world_, name_);
    if (!taken) return failed(taken.error()), false;
    // A new connection starts clean: what was not acknowledged goes again, from the start.
    acked_ = *taken;
    next_ = acked_;
    in_flight_.clear();
    backlog_.clear();
    pending_.clear();
    received_.clear();
    seen_size_ = ~std::uint64_t{0};
    while (!stop_requested) {
      const auto now = std::chrono::steady_clock::now();
      if (in_flight_.size() < window && now >= resume_at_) {
        const auto size = size_of(inbox_path(world_, name_));
        if (size != seen_size_ || !backlog_.empty()) {
          seen_size_ = size;
          if (!top_up()) return false;
        }
      }
      if (!pending_.empty()) {
        const ssize_t n = ::send(fd, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
        if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
      }
      pollfd p{fd, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, static_cast<int>(poll_every.count())) < 0 && errno != EINTR) return true;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16 * 1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0 && !take_acks(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t window = 256;
  static constexpr int refusals_given = 3;

  // Queues the next messages of the inbox to send, up to the window.
  bool top_up() {
    if (backlog_.empty()) {
      auto lines = inbox_from(world_, name_, next_);
      if (!lines) return failed(lines.error()), false;
      backlog_.assign(std::make_move_iterator(lines->begin()),
                      std::make_move_iterator(lines->end()));
    }
    while (!backlog_.empty() && in_flight_.size() < window) {
      pending_.append(backlog_.front()).push_back('\n');
      backlog_.pop_front();
      in_flight_.push_back(next_++);
    }
    return true;
  }

  // Handles the acknowledgements in `bytes`; each answers the oldest message in flight.
  bool take_acks(std::string_view bytes) {
    received_.append(bytes);
    for (std::size_t lf; (lf = received_.find('\n')) != std::string::npos;) {
      const std::string line = received_.substr(0, lf);
      received_.erase(0, lf + 1);
      if (in_flight_.empty()) continue;
      const std::uint64_t index = in_flight_.front();
      in_flight_.pop_front();
      const bool stored = line.starts_with(R"({"stored":)");
      // Only an unbroken run of stored messages is taken from the inbox.
      if (index != acked_) continue;
      if (!stored && ++refusals_ < refusals_given) {
        std::cerr << "message " << index << " of " << name_
                  << " refused, sent again later: " << line << "\n";
        // Everything after it goes again too, once the pause is over.
        backlog_.clear();
        next_ = acked_;
        seen_size_ = ~std::uint64_t{0};
        resume_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(refusals_);
        continue;
      }
      if (!stored)
        std::cerr << "message " << index << " of " << name_ << " refused " << refusals_given
                  << " times, given up: " << line << "\n";
      refusals_ = 0;
      ++acked_;
      if (auto r = mark_taken(world_, name_, acked_); !r) return failed(r.error()), false;
    }
    return true;
  }

  fs::path world_;
  std::string name_;
  std::uint64_t acked_ = 0;  // messages taken from the inbox: stored, or given up
  std::uint64_t next_ = 0;   // the next message to send
  std::deque<std::uint64_t> in_flight_;
  std::deque<std::string> backlog_;  // read from the inbox, not sent yet
  std::string pending_;              // bytes not written yet
  std::string received_;             // bytes of an acknowledgement not complete yet
  std::uint64_t seen_size_ = 0;      // the inbox's size when last read
  int refusals_ = 0;
  std::chrono::steady_clock::time_point resume_at_{};
};

}  // namespace

int deliver_command(const std::string& name, Message message, bool body_given) {
  if (!body_given) message.body = read_stdin();
  if (!utf8_or_report("the message body", message.body)) return exit_failed;
  auto world = open_world();
  if (!world) return failed(world.error());
  auto lock = WorldLock::take(*world, true);
  if (!lock) return failed(lock.error());
  if (auto delivered = deliver(*world, name, message); !delivered) return failed(delivered.error());
  return emit_line("delivered to " + name + ": " + message_json(message)) ? exit_ok : exit_failed;
}

int listen_command(const std::string& name) {
  auto world = open_world();
  if (!world) return failed(world.error());
  const fs::path inbox = inbox_path(*world, name);
  std::uint64_t seen_size = ~std::uint64_t{0};
  while (!stop_requested) {
    if (const auto size = size_of(inbox); size != seen_size) {
      seen_size = size;
      auto more = take_new(*world, name);
      if (!more) return failed(more.error());
      if (!*more) break;
    }
    std::this_thread::sleep_for(poll_every);
  }
  return exit_ok;
}

int listen_socket_command(const std::string& name, const std::string& path) {
  auto world = open_world();
  if (!world) return failed(world.error());
  SocketFeed feed(*world, name);
  auto pause = std::chrono::milliseconds(50);
  while (!stop_requested) {
    const int fd = connect_unix(path);
    if (fd < 0) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
      continue;
    }
    pause = std::chrono::milliseconds(50);
    const bool ok = feed.serve(fd);
    ::close(fd);
    if (!ok) return exit_failed;
  }
  return exit_ok;
}

}  // namespace vorn_sim
