#include "follow/follow_hub.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "proto/frame.hpp"
#include "proto/json.hpp"

namespace linkhost {

// Invariant: `mutex` is held only for one lookup, insertion or removal, never across a co_await.
struct FollowHub::Registry {
  // One followed endpoint: the sending side its subscribers join, and the follow task that feeds
  // it (0 for a channel installed by attach).
  struct Entry {
    broadcast::Sender sender;
    std::uint64_t task = 0;
    int child = 0;  // the follow task's child, once started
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

  // Removes the endpoint's entry if follow task `task` owns it and `sender`'s channel has no
  // receiver (checked under the mutex, where subscribe makes receivers); the entry goes to
  // `removed`, for the caller to release after the mutex. False when a subscriber has joined
  // meanwhile, so that the follow goes on.
  bool take_if_unheard(const std::string& endpoint, std::uint64_t task,
                       const broadcast::Sender& sender, std::optional<Entry>& removed) {
    std::lock_guard lock(mutex);
    auto it = pumps.find(endpoint);
    if (it == pumps.end() || it->second.task != task) return true;  // nobody can join any more
    if (sender.has_receivers()) return false;
    removed = std::move(it->second);
    pumps.erase(it);
    return true;
  }

  // Completes once the follow of task `task` has lost its last subscriber and can gain none.
  asio::awaitable<void> until_unheard(const std::string& endpoint, std::uint64_t task,
                                      const broadcast::Sender& sender) {
    for (;;) {
      co_await sender.receivers_gone();
      std::optional<Entry> removed;
      if (take_if_unheard(endpoint, task, sender, removed)) co_return;
    }
  }

  // Records the child of follow task `task`, while the task owns the endpoint's entry.
  void started(const std::string& endpoint, std::uint64_t task, int child) {
    std::lock_guard lock(mutex);
    if (auto it = pumps.find(endpoint); it != pumps.end() && it->second.task == task)
      it->second.child = child;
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

  // A task's reader recorded while alive, so that no pointer to it stays behind however the
  // reading ends (an exception included).
  class ReadingEntry {
   public:
    ReadingEntry(Registry& reg, std::uint64_t task, asio::any_io_executor executor,
                 asio::posix::stream_descriptor& reader)
        : reg_(reg.enter(task, std::move(executor), reader) ? &reg : nullptr), task_(task) {}
    ReadingEntry(const ReadingEntry&) = delete;
    ReadingEntry& operator=(const ReadingEntry&) = delete;
    ~ReadingEntry() {
      if (reg_) reg_->leave(task_);
    }
    // False when shutdown had begun: nothing was recorded and the task must not read.
    explicit operator bool() const { return reg_ != nullptr; }

   private:
    Registry* reg_;
    std::uint64_t task_;
  };

  // Closes the recorded reader, if its task still reads; runs on the task's strand.
  void stop_reading(std::uint64_t task) {
    std::lock_guard lock(mutex);
    if (auto it = reading.find(task); it != reading.end()) {
      error_code ignored;
      it->second.reader->close(ignored);
    }
  }

  // A follow child counted against the limit: counted by the subscribe that starts its task, and
  // no more once the child has been reaped (or was never started).
  class Slot {
   public:
    explicit Slot(Registry& reg) : reg_(&reg) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { free(); }
    void free() {
      if (!reg_) return;
      std::lock_guard lock(reg_->mutex);
      --reg_->children;
      reg_ = nullptr;
    }

   private:
    Registry* reg_;
  };

  std::mutex mutex;
  std::unordered_map<std::string, Entry> pumps;
  std::size_t children = 0;  // follow tasks whose child may still be running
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

using Descriptor = asio::posix::stream_descriptor;

// A name the tool would misread: taken as an option, or cut short at a NUL byte.
bool invalid_endpoint(std::string_view endpoint) {
  return endpoint.starts_with('-') || endpoint.find('\0') != std::string_view::npos;
}

// Reads the child's standard error until it ends, keeping its first bytes in `head` and dropping
// the rest, so that the child never blocks on a full pipe.
asio::awaitable<void> read_errors(Descriptor& errors, std::string& head) {
  if (!errors.is_open()) co_return;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await errors.async_read_some(asio::buffer(chunk), use_tuple);
    head.append(chunk.data(), std::min(n, FollowHub::error_head_limit - head.size()));
    if (ec) co_return;
  }
}

// read_errors beside the follow, whose output decides when it ends: then waits until cancelled.
asio::awaitable<void> read_errors_beside(Descriptor& errors, std::string& head) {
  co_await read_errors(errors, head);
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(use_tuple);
}

// The error line of a child that ended in `status` before printing a line; nothing when it
// exited with status 0.
std::optional<std::string> failure_line(int status, std::string_view error_head) {
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string said = to_valid_utf8(trim_white_space(first_line(error_head)));
  return error_line("digest --follow " + describe_status(status), said.empty() ? "" : ": " + said);
}

}  // namespace

FollowHub::FollowHub(std::string program, std::size_t max_follows, std::size_t follow_buffer)
    : program_(std::move(program)),
      max_follows_(max_follows),
      follow_buffer_(follow_buffer),
      registry_(std::make_unique<Registry>()) {}

FollowHub::~FollowHub() = default;

std::shared_ptr<FollowHub> FollowHub::create(std::string program, std::size_t max_follows,
                                             std::size_t follow_buffer) {
  return std::shared_ptr<FollowHub>(new FollowHub(std::move(program), max_follows, follow_buffer));
}

asio::awaitable<broadcast::Receiver> FollowHub::subscribe(std::string endpoint) {
  auto& reg = *registry_;
  broadcast::Receiver receiver;
  std::optional<broadcast::Sender> task_sender;
  std::uint64_t task = 0;
  TaskCounter::Ticket ticket;
  enum class Refusal { none, name, limit } refusal = Refusal::none;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.stopping) {
      if (auto it = reg.pumps.find(endpoint); it != reg.pumps.end()) {
        receiver = it->second.sender.subscribe();
      } else if (invalid_endpoint(endpoint)) {
        refusal = Refusal::name;
      } else if (reg.children >= max_follows_) {
        refusal = Refusal::limit;
      } else {
        ++reg.children;  // until the task's Slot is freed
        auto [tx, rx] = broadcast::channel(capacity, follow_buffer_);
        task = ++reg.last_task;
        reg.pumps.emplace(endpoint, Registry::Entry{tx, task});
        receiver = std::move(rx);
        task_sender = std::move(tx);
        ticket = reg.tasks.enter();
      }
    }
  }
  if (refusal != Refusal::none) {
    // No child: the error line, then the end.
    auto [tx, rx] = broadcast::channel(capacity);
    (void)tx.send(refusal == Refusal::name
                      ? error_line("invalid endpoint name: ", endpoint)
                      : error_line("follow refused: this host follows at most ",
                                   std::to_string(max_follows_) + " endpoint(s) at once"));
    receiver = std::move(rx);
  }
  if (task_sender) {
    auto executor = co_await asio::this_coro::executor;
    auto hub = shared_from_this();
    asio::co_spawn(asio::make_strand(executor),
                   follow(hub, endpoint, task, std::move(*task_sender), std::move(ticket)),
                   [hub, endpoint, task](std::exception_ptr failure) {
                     if (!failure) return;
                     const std::string line =
                         "follow of " + endpoint + " failed: " + describe_failure(failure);
                     Log::standard_error()->note("follow", line);
                     print_line(line);
                     auto removed = hub->registry_->take_own(endpoint, task);
                   });
  }
  co_return std::move(receiver);
}

asio::awaitable<broadcast::Sender> FollowHub::attach(std::string endpoint) {
  auto& reg = *registry_;
  auto [sender, first_receiver] = broadcast::channel(capacity, follow_buffer_);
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

std::vector<FollowHub::Followed> FollowHub::followed() const {
  std::vector<Followed> all;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [endpoint, entry] : registry_->pumps)
      all.push_back({endpoint, entry.sender.receivers(), entry.child});
  }
  std::ranges::sort(all, {}, &Followed::endpoint);
  return all;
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
  Registry::Slot slot(reg);
  if (reg.is_stopping()) {
    // Shutdown began before the child was started: start none.
    auto removed = reg.take_own(endpoint, task);
    co_return;
  }
  auto child = spawn({.program = hub->program_,
                      .args = {"endpoint", "digest", endpoint, "--follow", "--json"},
                      .in = Stdio::null,
                      .out = Stdio::pipe,
                      .err = Stdio::pipe});
  if (!child) {
    Log::standard_error()->note(
        "follow", "follow of " + endpoint + ": spawn digest --follow: " + child.error().message);
    (void)sender.send(error_line("spawn digest --follow: ", child.error().message));
    auto removed = reg.take_own(endpoint, task);
    co_return;
  }
  ChildGuard guard(child->pid);
  reg.started(endpoint, task, child->pid);
  const auto executor = co_await asio::this_coro::executor;
  Descriptor output = pipe_end(executor, child->out);
  Descriptor errors = pipe_end(executor, child->err);
  std::string error_head;
  // Lines sent before the output ended; nothing when the last subscriber left first.
  std::optional<std::uint64_t> sent;
  if (output.is_open()) {
    const Registry::ReadingEntry entered(reg, task, executor, output);
    if (entered) {
      auto first = co_await (pump(output, sender) || reg.until_unheard(endpoint, task, sender) ||
                             read_errors_beside(errors, error_head));
      if (first.index() == 0) sent = std::get<0>(first);
    }
  }
  // The entry goes before the child is stopped, so that nobody joins a channel about to close
  // and the next subscriber starts a fresh child; a channel that attach installed meanwhile is
  // not this task's and stays. With both sending sides released the channel closes.
  auto removed = reg.take_own(endpoint, task);
  removed.reset();
  // A child whose output ended before its first line may be failing: it gets a moment to exit,
  // and its subscribers hear why. Any other follow ends at once.
  const bool may_report = sent == 0u && sender.has_receivers() && !reg.is_stopping();
  if (!may_report) sender = broadcast::Sender();
  const int status = co_await end_child(
      guard.pid(),
      {.patience = may_report ? exit_patience : std::chrono::milliseconds(0), .grace = stop_grace});
  guard.release();
  slot.free();
  if (!may_report) co_return;
  // The child has ended: the rest of what it wrote is in the pipe, unless something it started
  // still holds the pipe open.
  asio::steady_timer enough(executor, std::chrono::milliseconds(200));
  co_await (read_errors(errors, error_head) || enough.async_wait(use_tuple));
  if (auto line = failure_line(status, error_head)) {
    Log::standard_error()->note("follow", "follow of " + endpoint + ": " + *line);
    (void)sender.send(std::move(*line));
  }
}

asio::awaitable<std::uint64_t> FollowHub::pump(asio::posix::stream_descriptor& reader,
                                               const broadcast::Sender& sender) {
  // Room for the longest line a frame carries, with its carriage return and line feed.
  const std::size_t buffer_limit = broadcast::longest_line() + 2;
  const auto too_long = [&sender] {
    return sender.send(error_line(
        "digest --follow: ",
        "a line too long for a frame of " + std::to_string(link_proto::frame_limit) + " bytes"));
  };
  std::string buffer;
  std::size_t start = 0;  // bytes of `buffer` before `start` have been taken as lines
  bool input_ended = false;
  std::uint64_t sent = 0;
  for (;;) {
    std::string text;
    if (const auto lf = buffer.find('\n', start); lf != std::string::npos) {
      std::size_t length = lf - start;
      if (length > 0 && buffer[lf - 1] == '\r') --length;
      text.assign(buffer, start, length);
      start = lf + 1;
    } else if (input_ended) {
      if (start == buffer.size()) co_return sent;
      text.assign(buffer, start);
      start = buffer.size();
    } else {
      buffer.erase(0, start);
      start = 0;
      auto [ec, n] = co_await asio::async_read_until(
          reader, asio::dynamic_buffer(buffer, buffer_limit), '\n', use_tuple);
      if (ec == asio::error::eof) {
        input_ended = true;
      } else if (ec == asio::error::not_found) {  // the buffer is full and holds no line feed
        co_return sent + (too_long() ? 1 : 0);
      } else if (ec) {
        co_return sent;
      }
      continue;
    }
    if (!utf8::valid(text))
      co_return sent +
          (sender.send(error_line("digest --follow: ", "a line that is not UTF-8")) ? 1 : 0);
    if (trim_white_space(text).empty()) continue;  // blank lines are not sends
    broadcast::Line line = broadcast::make_line(text);
    if (line->frame.empty()) co_return sent + (too_long() ? 1 : 0);
    if (!sender.send(std::move(line))) co_return sent;
    ++sent;
  }
}

}  // namespace linkhost
