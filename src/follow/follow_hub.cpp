#include "follow/follow_hub.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/task_counter.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "link_proto/json.hpp"

namespace linkhost {

// Invariant: `mutex` is held only for one lookup, insertion or removal, never across a co_await.
struct FollowHub::Registry {
  // One followed endpoint: the sending side its subscribers join, and the follow task that feeds
  // it (0 for a channel installed by attach).
  struct Entry {
    broadcast::Sender sender;
    std::uint64_t task = 0;
  };

  // A follow task reading its child's output, so that shutdown can end the reading.
  struct Reading {
    asio::any_io_executor executor;  // the task's strand
    asio::posix::stream_descriptor* reader;
  };

  // Removes the endpoint's entry if follow task `task` still owns it; the caller releases it
  // after the mutex.
  std::optional<Entry> take_own(const std::string& endpoint, std::uint64_t task) {
    std::lock_guard lock(mutex);
    auto it = pumps.find(endpoint);
    if (it == pumps.end() || it->second.task != task) return std::nullopt;
    Entry entry = std::move(it->second);
    pumps.erase(it);
    return entry;
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Records a task reading its child's output; false once shutdown has begun.
  bool enter(std::uint64_t task, asio::any_io_executor executor,
             asio::posix::stream_descriptor& reader) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    reading.emplace(task, Reading{std::move(executor), &reader});
    return true;
  }

  void leave(std::uint64_t task) {
    std::lock_guard lock(mutex);
    reading.erase(task);
  }

  // Closes the recorded reader, if its task still reads; runs on the task's strand.
  void stop_reading(std::uint64_t task) {
    std::lock_guard lock(mutex);
    if (auto it = reading.find(task); it != reading.end()) {
      error_code ignored;
      it->second.reader->close(ignored);
    }
  }

  std::mutex mutex;
  std::unordered_map<std::string, Entry> pumps;
  std::unordered_map<std::uint64_t, Reading> reading;
  std::uint64_t last_task = 0;
  bool stopping = false;
  // Every follow task holds a ticket: shutdown waits for the last.
  TaskCounter tasks;
};

namespace {

// {"error":"<prefix><detail>"}, escaped as JSON requires.
std::string error_line(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  std::string out = "{\"error\":";
  link_proto::append_json_string(out, text);
  out += '}';
  return out;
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
  std::uint64_t task = 0;
  TaskCounter::Ticket ticket;
  bool refused = false;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.stopping) {
      if (auto it = reg.pumps.find(endpoint); it != reg.pumps.end()) {
        receiver = it->second.sender.subscribe();
      } else if (endpoint.starts_with('-')) {
        refused = true;
      } else {
        auto [tx, rx] = broadcast::channel(capacity);
        task = ++reg.last_task;
        reg.pumps.emplace(endpoint, Registry::Entry{tx, task});
        receiver = std::move(rx);
        task_sender = std::move(tx);
        ticket = reg.tasks.enter();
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
                   follow(hub, endpoint, task, std::move(*task_sender), std::move(ticket)),
                   [hub, endpoint, task](std::exception_ptr failure) {
                     if (!failure) return;
                     print_line("follow of " + endpoint + " failed: " + describe_failure(failure));
                     auto removed = hub->registry_->take_own(endpoint, task);
                   });
  }
  co_return std::move(receiver);
}

asio::awaitable<broadcast::Sender> FollowHub::attach(std::string endpoint) {
  auto& reg = *registry_;
  auto [sender, first_receiver] = broadcast::channel(capacity);
  first_receiver = broadcast::Receiver();  // the channel starts with no receiver
  std::optional<Registry::Entry> replaced;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.stopping) {
      auto& entry = reg.pumps[endpoint];
      replaced = std::exchange(entry, Registry::Entry{sender, 0});
    }
  }
  co_return std::move(sender);
}

asio::awaitable<void> FollowHub::detach(std::string endpoint) {
  std::optional<Registry::Entry> removed;
  {
    std::lock_guard lock(registry_->mutex);
    if (auto node = registry_->pumps.extract(endpoint)) removed = std::move(node.mapped());
  }
  co_return;
}

asio::awaitable<void> FollowHub::shutdown() {
  auto& reg = *registry_;
  std::vector<std::pair<std::uint64_t, asio::any_io_executor>> reading;
  decltype(reg.pumps) dropped;
  {
    std::lock_guard lock(reg.mutex);
    reg.stopping = true;
    for (const auto& [task, r] : reg.reading)
      reading.emplace_back(task, r.executor);
    dropped.swap(reg.pumps);
  }
  dropped.clear();
  // Closing a reader on its task's strand ends that task's pump; the task then stops its child.
  for (const auto& [task, executor] : reading)
    asio::post(executor, [hub = shared_from_this(), task] { hub->registry_->stop_reading(task); });
  co_await reg.tasks.wait_idle();
}

asio::awaitable<void> FollowHub::follow(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                        std::uint64_t task, broadcast::Sender sender,
                                        [[maybe_unused]] TaskCounter::Ticket ticket) {
  auto& reg = *hub->registry_;
  if (reg.is_stopping()) {
    // Shutdown began before the child was started: start none.
    auto removed = reg.take_own(endpoint, task);
    co_return;
  }
  auto child = spawn({.program = hub->program_,
                      .args = {"endpoint", "digest", endpoint, "--follow", "--json"},
                      .in = Stdio::null,
                      .out = Stdio::pipe,
                      .err = Stdio::null});
  if (!child) {
    (void)sender.send(error_line("spawn digest --follow: ", child.error().message));
    auto removed = reg.take_own(endpoint, task);
    co_return;
  }
  ChildGuard guard(child->pid);
  const auto executor = co_await asio::this_coro::executor;
  {
    asio::posix::stream_descriptor reader(executor);
    error_code assigned;
    reader.assign(child->out, assigned);
    if (assigned) {
      ::close(child->out);
    } else if (reg.enter(task, executor, reader)) {
      co_await pump(reader, sender);
      reg.leave(task);
    }
  }
  // The entry goes before the child is stopped, so that nobody joins a channel about to close
  // and the next subscriber starts a fresh child; a channel that attach installed meanwhile is
  // not this task's and stays. With both sending sides released the channel closes.
  auto removed = reg.take_own(endpoint, task);
  removed.reset();
  sender = broadcast::Sender();
  co_await end_child(guard.pid(), {.grace = stop_grace});
  guard.release();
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
      auto [ec, n] =
          co_await asio::async_read_until(reader, asio::dynamic_buffer(buffer), '\n', use_tuple);
      if (ec == asio::error::eof) {
        input_ended = true;
      } else if (ec) {
        co_return;
      }
      continue;
    }
    if (!utf8::valid(line)) co_return;
    if (trim_white_space(line).empty()) continue;  // blank lines are not sends
    if (!sender.send(std::move(line))) co_return;
  }
}

}  // namespace linkhost
