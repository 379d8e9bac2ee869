#include "follow/follow_hub.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link_proto/json.hpp"
#include "vorn/spawn.hpp"
#include "vorn/text.hpp"

namespace linkhost {

// Invariant: `mutex` is held only for one lookup, insertion or removal, never across a co_await.
struct FollowHub::Registry {
  // A follow task reading its child's output, so that shutdown can end the reading.
  struct Reading {
    asio::any_io_executor executor;  // the task's strand
    asio::posix::stream_descriptor* reader;
  };

  Registry() {
    auto [tx, rx] = broadcast::channel(1);
    alive = std::move(tx);
    tasks_ended = std::move(rx);
  }

  using Entry = std::unordered_map<std::string, broadcast::Sender>::node_type;

  // Removes the endpoint's entry, which the caller releases after the mutex.
  Entry take(const std::string& endpoint) {
    std::lock_guard lock(mutex);
    return pumps.extract(endpoint);
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Records a task reading its child's output; nothing once shutdown has begun.
  std::optional<std::uint64_t> enter(asio::any_io_executor executor,
                                     asio::posix::stream_descriptor& reader) {
    std::lock_guard lock(mutex);
    if (stopping) return std::nullopt;
    reading.emplace(++last_reading, Reading{std::move(executor), &reader});
    return last_reading;
  }

  // Withdraws a task's reader from shutdown's reach when the task stops reading.
  class Entered {
   public:
    Entered(Registry& registry, std::uint64_t id) : registry_(registry), id_(id) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
      std::lock_guard lock(registry_.mutex);
      registry_.reading.erase(id_);
    }

   private:
    Registry& registry_;
    std::uint64_t id_;
  };

  // Closes the recorded reader, if its task still reads; runs on the task's strand.
  void stop_reading(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto it = reading.find(id); it != reading.end()) {
      std::error_code ignored;
      it->second.reader->close(ignored);
    }
  }

  std::mutex mutex;
  std::unordered_map<std::string, broadcast::Sender> pumps;
  std::unordered_map<std::uint64_t, Reading> reading;
  std::uint64_t last_reading = 0;
  bool stopping = false;
  // Each follow task holds a copy of `alive`; nothing is ever sent on it. Receivers made from
  // `tasks_ended` see it closed once shutdown has released `alive` and every task has ended.
  broadcast::Sender alive;
  broadcast::Receiver tasks_ended;
};

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// How long to wait for a follow child once its process group has been killed.
constexpr std::chrono::milliseconds kill_wait{5000};
constexpr std::chrono::milliseconds max_poll{50};

// {"error":"<prefix><detail>"}, escaped as JSON requires.
std::string error_line(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  std::string out = "{\"error\":";
  link_proto::append_json_string(out, text);
  out += '}';
  return out;
}

// Kills and reaps a follow child whose task is destroyed before it could stop the child (its
// execution context torn down), so that no child outlives the host.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ <= 0) return;
    signal_group(pid_, SIGKILL);
    reap(pid_);
  }
  pid_t pid() const { return pid_; }
  // Once the child has been reaped its pid may be reused: the guard must not signal it again.
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Whether the child ended and was reaped within `limit`; polls with a timer, never blocking.
asio::awaitable<bool> reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause{1};
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) co_return true;
    if (waited >= limit) co_return false;
    timer.expires_after(pause);
    co_await timer.async_wait(as_tuple(use_awaitable));
    waited += pause;
    pause = std::min(pause * 2, max_poll);
  }
}

// SIGTERM to the child's group; SIGKILL when it has not ended after the grace period; reaped.
asio::awaitable<void> stop_child(pid_t pid) {
  signal_group(pid, SIGTERM);
  bool ended = co_await reaped_within(pid, FollowHub::stop_grace);
  if (ended) co_return;
  signal_group(pid, SIGKILL);
  ended = co_await reaped_within(pid, kill_wait);
  if (ended) co_return;
  reap(pid);  // a killed process is gone in a moment; this wait is not expected to happen
}

}  // namespace

FollowHub::FollowHub(std::string program)
    : program_(std::move(program)), registry_(std::make_unique<Registry>()) {}

FollowHub::~FollowHub() = default;

std::shared_ptr<FollowHub> FollowHub::create(std::string program) {
  return std::shared_ptr<FollowHub>(new FollowHub(std::move(program)));
}

asio::awaitable<broadcast::Receiver> FollowHub::subscribe(std::string endpoint) {
  auto& reg = *registry_;
  broadcast::Receiver receiver;
  std::optional<broadcast::Sender> task_sender;
  broadcast::Sender alive;
  bool refused = false;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.stopping) {
      if (auto it = reg.pumps.find(endpoint); it != reg.pumps.end()) {
        receiver = it->second.subscribe();
      } else if (endpoint.starts_with('-')) {
        refused = true;
      } else {
        auto [tx, rx] = broadcast::channel(capacity);
        reg.pumps.emplace(endpoint, tx);
        receiver = std::move(rx);
        task_sender = std::move(tx);
        alive = reg.alive;
      }
    }
  }
  if (refused) {
    // The tool would read such a name as an option: no child; the error line, then the end.
    auto [tx, rx] = broadcast::channel(capacity);
    (void)tx.send(error_line("invalid endpoint name: ", endpoint));
    receiver = std::move(rx);
  }
  if (task_sender) {
    auto executor = co_await asio::this_coro::executor;
    auto hub = shared_from_this();
    asio::co_spawn(asio::make_strand(executor),
                   follow(hub, endpoint, std::move(*task_sender), std::move(alive)),
                   [hub, endpoint](std::exception_ptr failure) {
                     if (!failure) return;
                     print_line("follow of " + endpoint + " failed: " + describe_failure(failure));
                     auto removed = hub->registry_->take(endpoint);
                   });
  }
  co_return std::move(receiver);
}

asio::awaitable<broadcast::Sender> FollowHub::attach(std::string endpoint) {
  auto& reg = *registry_;
  auto [sender, first_receiver] = broadcast::channel(capacity);
  first_receiver = broadcast::Receiver();  // the channel starts with no receiver
  broadcast::Sender replaced;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.stopping) replaced = std::exchange(reg.pumps[endpoint], sender);
  }
  co_return std::move(sender);
}

asio::awaitable<void> FollowHub::detach(std::string endpoint) {
  auto removed = registry_->take(endpoint);
  co_return;
}

asio::awaitable<void> FollowHub::shutdown() {
  auto& reg = *registry_;
  broadcast::Receiver tasks_ended;
  broadcast::Sender alive;
  std::vector<std::pair<std::uint64_t, asio::any_io_executor>> reading;
  decltype(reg.pumps) dropped;
  {
    std::lock_guard lock(reg.mutex);
    reg.stopping = true;
    alive = std::move(reg.alive);
    tasks_ended = reg.tasks_ended.resubscribe();
    for (const auto& [id, r] : reg.reading)
      reading.emplace_back(id, r.executor);
    dropped.swap(reg.pumps);
  }
  alive = broadcast::Sender();
  dropped.clear();
  // Closing a reader on its task's strand ends that task's pump; the task then stops its child.
  for (const auto& [id, executor] : reading) {
    asio::post(executor, [hub = shared_from_this(), id] { hub->registry_->stop_reading(id); });
  }
  // Nothing is sent on this channel: the receive completes when the last task has ended.
  co_await tasks_ended.receive();
}

asio::awaitable<void> FollowHub::follow(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                        broadcast::Sender sender,
                                        [[maybe_unused]] broadcast::Sender alive) {
  auto& reg = *hub->registry_;
  if (reg.is_stopping()) {
    // Shutdown began before the child was started: start none.
  } else if (auto child = spawn({.program = hub->program_,
                                 .args = {"endpoint", "digest", endpoint, "--follow", "--json"},
                                 .in = Stdio::null,
                                 .out = Stdio::pipe,
                                 .err = Stdio::null});
             !child) {
    (void)sender.send(error_line("spawn digest --follow: ", child.error().message));
  } else {
    ChildGuard guard(child->pid);
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor reader(executor);
    std::error_code assigned;
    reader.assign(child->out, assigned);
    if (assigned) {
      ::close(child->out);
    } else if (const auto id = reg.enter(executor, reader)) {
      Registry::Entered entered(reg, *id);
      co_await pump(reader, sender);
    }
    std::error_code ignored;
    reader.close(ignored);
    co_await stop_child(guard.pid());
    guard.reaped();
  }
  auto removed = reg.take(endpoint);
  // With the map's copy gone, releasing this one closes the channel (unless attach replaced the
  // entry). `alive` is released after it, so shutdown completes after the channel has closed.
  removed = {};
  sender = broadcast::Sender();
}

asio::awaitable<void> FollowHub::pump(asio::posix::stream_descriptor& reader,
                                      const broadcast::Sender& sender) {
  std::string buffer;
  std::size_t start = 0;  // bytes of `buffer` before `start` have been taken as lines
  bool input_ended = false;
  for (;;) {
    std::string line;
    if (const auto lf = buffer.find('\n', start); lf != std::string::npos) {
      std::size_t length = lf - start;
      if (length > 0 && buffer[lf - 1] == '\r') --length;
      line.assign(buffer, start, length);
      start = lf + 1;
    } else if (input_ended) {
      if (start == buffer.size()) co_return;
      line.assign(buffer, start);
      start = buffer.size();
    } else {
      buffer.erase(0, start);
      start = 0;
      auto [ec, n] = co_await asio::async_read_until(reader, asio::dynamic_buffer(buffer), '\n',
                                                     as_tuple(use_awaitable));
      if (ec == asio::error::eof) {
        input_ended = true;
      } else if (ec) {
        co_return;
      }
      continue;
    }
    if (!link_proto::valid_utf8(line)) co_return;
    if (trim_white_space(line).empty()) continue;  // blank lines are not sends
    if (!sender.send(std::move(line))) co_return;
  }
}

}  // namespace linkhost
