#include "inbound_feed.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "base/pending_bytes.hpp"
#include "base/process.hpp"
#include "connection.hpp"
#include "history/history.hpp"
#include "link/arrivals.hpp"
#include "proto/frame.hpp"
#include "link/push_relay.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

// The longest inbound line taken, a frame's limit (a longer message could not be drained); a
// longer one is refused and ends its connection.
constexpr std::size_t max_inbound_line = link_proto::frame_limit;

// Acknowledgements waiting for a writer that does not read them are kept up to this many bytes;
// later ones are dropped rather than routing made to wait.
constexpr std::size_t ack_backlog = 1024 * 1024;

// How long the acknowledgements still waiting when a connection ends may take to be written.
constexpr std::chrono::milliseconds ack_flush_bound = 2s;

// How long the inbound command has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds inbound_cmd_grace = 2s;

// Hands `messages` to the router and completes with their outcomes, on the caller's executor.
template <class Token>
auto async_route(InboundRouter& router, std::vector<InboundMessage> messages, Token&& token) {
  return asio::async_initiate<Token, void(std::vector<InboundOutcome>)>(
      [&router](auto handler, std::vector<InboundMessage> messages) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        router.submit(std::move(messages),
                      [shared, executor](std::vector<InboundOutcome> outcomes) {
                        asio::post(executor, [shared, outcomes = std::move(outcomes)]() mutable {
                          (*shared)(std::move(outcomes));
                        });
                      });
      },
      token, std::move(messages));
}

// The acknowledgements of one connection, written in order by a task of their own, so that
// routing never waits for a writer that does not read them. Used on the connection's strand.
class Acks {
 public:
  explicit Acks(const asio::any_io_executor& executor)
      : signal_(executor, asio::steady_timer::time_point::max()), deadline_(executor) {}

  void push(std::string_view line) {
    if (waiting_.size() + line.size() + 1 > ack_backlog) {
      ++dropped_;
      return;
    }
    waiting_.append(line).push_back('\n');
    signal_.cancel();
  }

  // No more acknowledgements will come: what waits is written within the bound, then the writer
  // ends; past the bound the socket's operations are cancelled.
  void finish(const std::shared_ptr<local::socket>& socket) {
    finished_ = true;
    signal_.cancel();
    deadline_.expires_after(ack_flush_bound);
    deadline_.async_wait([socket](error_code ec) {
      if (ec) return;
      error_code ignored;
      socket->cancel(ignored);
    });
  }

  // Writes acknowledgements as they come, until finished and all written or a write fails.
  asio::awaitable<void> write_to(local::socket& socket) {
    for (;;) {
      if (waiting_.empty()) {
        if (finished_) break;
        co_await signal_.async_wait(use_tuple);  // woken by push or finish
        continue;
      }
      const std::string out = std::exchange(waiting_, {});
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      if (ec) {
        dropped_ += static_cast<std::size_t>(std::count(out.begin() + n, out.end(), '\n'));
        break;
      }
    }
    deadline_.cancel();
    dropped_ += static_cast<std::size_t>(std::count(waiting_.begin(), waiting_.end(), '\n'));
    waiting_.clear();
  }

  std::size_t dropped() const { return dropped_; }

 private:
  std::string waiting_;
  bool finished_ = false;
  std::size_t dropped_ = 0;
  asio::steady_timer signal_;
  asio::steady_timer deadline_;
};

// Routes the lines read in one go, in order, and acknowledges each non-blank one (when `acks`).
asio::awaitable<void> route_lines_read(Host& host, std::vector<std::string> lines,
                                       std::string_view source, Acks* acks) {
  std::vector<InboundMessage> messages;
  // Per acknowledged line: the reason it is refused, or nothing when it is a message to route.
  std::vector<std::optional<std::string>> refusals;
  for (std::string& text : lines) {
    std::string_view line = text;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto message = parse_inbound_line(line);
    if (!message) {
      log_failure(
          host, "inbound",
          "inbound line from " + std::string(source) + " skipped: " + message.error().message);
      refusals.emplace_back(std::move(message.error().message));
      continue;
    }
    messages.push_back(*std::move(message));
    refusals.emplace_back();
  }
  std::vector<InboundOutcome> outcomes;
  if (!messages.empty()) {
    auto routing = async_route(*host.router, std::move(messages), asio::use_awaitable);
    outcomes = co_await std::move(routing);
    // Queued for every device: drains waiting for an arrival answer now.
    host.state.arrivals->notify();
    // Devices that do not take them in time are told by a push.
    std::vector<std::string> queued;
    for (const InboundOutcome& outcome : outcomes)
      if (!outcome.refusal && !outcome.duplicate && outcome.devices > 0)
        queued.push_back(outcome.msg_id);
    if (host.pushes) host.pushes->queued(std::move(queued));
  }
  auto outcome = outcomes.begin();
  for (const auto& refusal : refusals) {
    if (!refusal) {
      for (const auto& report : report_lines(*outcome))
        if (outcome->refusal)
          log_failure(host, "inbound", report);
        else
          print_line(report);
      ++(outcome->refusal ? host.inbound_refused : host.inbound_acknowledged);
      if (acks) acks->push(acknowledgement(*outcome));
      ++outcome;
    } else {
      ++host.inbound_refused;
      if (acks) acks->push(refused_acknowledgement(*refusal));
    }
  }
}

// The line begun and not yet ended on one connection. Its buffer grows with what arrived, as a
// frame's body does, and counts against the host's budget of bytes held in unfinished messages.
class PartialLine {
 public:
  explicit PartialLine(PendingBytes* budget) : hold_(budget) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Appends `piece`, waiting while the budget cannot take the growth; false when it could not
  // within `patience` (nothing is appended).
  asio::awaitable<bool> append(std::string_view piece, std::chrono::milliseconds patience) {
    const std::size_t need = size_ + piece.size();
    if (need > capacity_) {
      const std::size_t size = std::max(need, link_proto::next_body_size(size_, max_line_));
      if (!hold_.try_grow_to(size)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        auto waiting = hold_.grow_to(size, deadline);
        if (!co_await std::move(waiting)) co_return false;
      }
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = size;
    }
    if (!piece.empty()) std::memcpy(bytes_.get() + size_, piece.data(), piece.size());
    size_ = need;
    co_return true;
  }

  // The whole line, with `end` (the rest of it) appended; the buffer and its budget are given
  // back.
  std::string take(std::string_view end) {
    std::string line;
    line.reserve(size_ + end.size());
    line.append(bytes_.get(), size_).append(end);
    bytes_.reset();
    size_ = capacity_ = 0;
    hold_.shrink_to(0);
    return line;
  }

 private:
  static constexpr std::size_t max_line_ = link_proto::frame_limit;
  PendingHold hold_;
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Reads lines from `stream` until it ends, routing each in order and acknowledging each non-blank
// one on `acks` (when given). The lines of one read are routed together. A line longer than a
// frame, or one that waits for the budget of unfinished messages past the frame timeout, is
// refused and ends the reading (what came before it is still routed).
template <class Stream>
asio::awaitable<void> route_lines(Host& host, Stream& stream, std::string source, Acks* acks) {
  PartialLine partial(host.serving.pending.get());
  std::string chunk(64 * 1024, '\0');
  std::optional<std::string> refusal;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) break;
    std::vector<std::string> lines;
    std::string_view data(chunk.data(), n);
    while (!data.empty() && !refusal) {
      const auto newline = data.find('\n');
      const auto piece = data.substr(0, newline);
      if (partial.size() + piece.size() > max_inbound_line) {
        refusal = "line longer than " + std::to_string(max_inbound_line) + " bytes";
      } else if (newline != std::string_view::npos) {
        lines.push_back(partial.take(piece));
        data.remove_prefix(newline + 1);
      } else {
        auto appending = partial.append(piece, host.serving.frame_timeout);
        if (!co_await std::move(appending))
          refusal = "the host holds as many bytes of unfinished messages as it may";
        data = {};
      }
    }
    if (!lines.empty()) {
      auto routing = route_lines_read(host, std::move(lines), source, acks);
      co_await std::move(routing);
    }
    if (refusal) {
      log_failure(host, "inbound",
                  "inbound line from " + source + " refused, and its connection closed: " +
                      *refusal);
      ++host.inbound_refused;
      if (acks) acks->push(refused_acknowledgement(*refusal));
      co_return;
    }
  }
  if (partial.empty()) co_return;
  // A last line without a line feed: the writer ended it by closing, unless the host is stopping
  // and cut it short.
  if (!host.stopping) {
    std::vector<std::string> last;
    last.push_back(partial.take({}));
    auto routing = route_lines_read(host, std::move(last), source, acks);
    co_await std::move(routing);
  } else if (acks) {
    acks->push(refused_acknowledgement("the host is stopping; the line was cut short"));
  }
}

asio::awaitable<void> read_and_acknowledge(Host& host, std::shared_ptr<local::socket> socket,
                                           Acks& acks) {
  auto routing = route_lines(host, *socket, "the inbound socket", &acks);
  co_await std::move(routing);
  acks.finish(socket);
}

asio::awaitable<void> serve_inbound(Host& host, local::socket connection) {
  auto socket = std::make_shared<local::socket>(std::move(connection));
  Acks acks(socket->get_executor());
  // A stop ends the reading: lines already read are still routed and acknowledged.
  const auto key = host.sessions.add([socket] {
    asio::post(socket->get_executor(), [socket] {
      error_code ignored;
      socket->shutdown(local::socket::shutdown_receive, ignored);
    });
  });
  if (key) {
    ++host.inbound_open;
    auto reading = read_and_acknowledge(host, socket, acks);
    auto writing = acks.write_to(*socket);
    co_await (std::move(reading) && std::move(writing));
    host.sessions.remove(*key);
    --host.inbound_open;
    if (acks.dropped() > 0)
      log_failure(host, "inbound",
                  "inbound connection: " + std::to_string(acks.dropped()) +
                      " acknowledgement(s) not written: the writer did not read them");
  }
  error_code ignored;
  socket->close(ignored);
}

}  // namespace

[[nodiscard]] Result<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < command.size()) {
      word.push_back(command[++i]);
    } else if (c == '\'' || c == '"') {
      const std::size_t open = i;
      for (++i; i < command.size() && command[i] != c; ++i) {
        if (c == '"' && command[i] == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\'))
          ++i;
        word.push_back(command[i]);
      }
      if (i >= command.size())
        return fail(
            Error::invalid_data("unterminated quote at position " + std::to_string(open + 1)));
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return fail(Error::invalid_data("empty command"));
  return words;
}

[[nodiscard]] Result<std::unique_ptr<local::acceptor>> listen_inbound(
    Host& host, const std::filesystem::path& path) {
  return listen_private_socket(host, path, "inbound socket");
}

asio::awaitable<void> accept_inbound(Host& host, local::acceptor& acceptor) {
  auto accepting = accept_local(host, acceptor, "inbound", serve_inbound);
  co_await std::move(accepting);
}

namespace {

// One run of the inbound command: routes its lines until its output ends or the host stops, then
// ends it. Returns its wait status; nothing when it could not be started or its output could not
// be read (said on standard error).
asio::awaitable<std::optional<int>> run_inbound_cmd(Host& host,
                                                    const std::vector<std::string>& argv) {
  auto child = spawn({.program = argv.front(),
                      .args = {argv.begin() + 1, argv.end()},
                      .in = Stdio::null,
                      .out = Stdio::pipe,
                      .err = Stdio::inherit});
  if (!child) {
    log_failure(host, "inbound command",
                "inbound command " + argv.front() + " cannot start: " + child.error().message);
    co_return std::nullopt;
  }
  ChildGuard guard(child->pid);
  const auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<asio::posix::stream_descriptor>(executor);
  error_code ec;
  out->assign(child->out, ec);
  if (ec) {
    ::close(child->out);
    log_failure(host, "inbound command",
                "inbound command " + argv.front() + ": cannot read its output: " + ec.message());
  } else if (const auto key = host.sessions.add(closer(out))) {
    // A stop closes the output: the lines end, and the command is ended below.
    auto routing = route_lines(host, *out, "the inbound command", nullptr);
    co_await std::move(routing);
    host.sessions.remove(*key);
  }
  error_code ignored;
  out->close(ignored);
  // Its output ended: unless the host is stopping, it has a moment to exit by itself first.
  const EndSteps steps{.patience = host.stopping || ec ? 0s : 2s, .grace = inbound_cmd_grace};
  const int status = co_await end_child(guard.pid(), steps);
  guard.release();
  if (ec) co_return std::nullopt;
  co_return status;
}

}  // namespace

asio::awaitable<void> supervise_inbound_cmd(Host& host, std::vector<std::string> argv) {
  const auto executor = co_await asio::this_coro::executor;
  auto pause = std::make_shared<asio::steady_timer>(executor);
  // The pause between runs ends at once when the host stops.
  const auto pause_key = host.sessions.add(
      [pause] { asio::post(pause->get_executor(), [pause] { pause->cancel(); }); });
  auto wait = 1s;
  while (pause_key && !host.stopping) {
    const auto started = std::chrono::steady_clock::now();
    // A run that fails in any way, an exception included, is said and followed by the next.
    auto running = run_inbound_cmd(host, argv);
    auto [died, status] = co_await asio::co_spawn(executor, std::move(running), use_tuple);
    if (host.stopping) break;
    if (std::chrono::steady_clock::now() - started > 60s) wait = 1s;
    const std::string restart = "; restarting in " + std::to_string(wait.count()) + " s";
    if (died)
      log_failure(
          host, "inbound command",
          "inbound command " + argv.front() + " failed: " + describe_failure(died) + restart);
    else if (status)
      log_failure(host, "inbound command",
                  "inbound command " + argv.front() + " " + describe_status(*status) + restart);
    pause->expires_after(wait);
    co_await pause->async_wait(use_tuple);
    wait = std::min(wait * 2, std::chrono::seconds(60));
  }
  if (pause_key) host.sessions.remove(*pause_key);
}

}  // namespace linkhost
