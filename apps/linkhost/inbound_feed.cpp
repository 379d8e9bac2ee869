#include "inbound_feed.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/process.hpp"
#include "history/history.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

// The longest inbound line taken; a longer one is reported and skipped.
constexpr std::size_t max_inbound_line = 16 * 1024 * 1024;

// How long the inbound command has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds inbound_cmd_grace = 2s;

// Routes one inbound line on a worker thread and waits for it, so that messages from one source
// are routed in order; reports what happened.
asio::awaitable<void> route_line(Host& host, std::string_view line, std::string_view source) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) co_return;
  auto message = parse_inbound_line(line);
  if (!message) {
    print_line("inbound line from " + std::string(source) + " skipped: " + message.error().message);
    co_return;
  }
  auto job = [](std::shared_ptr<const HistoryStore> history,
                std::shared_ptr<const SpoolStore> spools,
                InboundMessage message) -> asio::awaitable<void> {
    for (const auto& report : report_lines(inbound(*history, *spools, message)))
      print_line(report);
    co_return;
  };
  auto routed = job(host.state.history, host.state.spools, std::move(*message));
  co_await asio::co_spawn(host.workers, std::move(routed), use_tuple);
}

// Reads lines from `stream` until it ends, routing each.
template <class Stream>
asio::awaitable<void> route_lines(Host& host, Stream& stream, std::string source) {
  std::string pending;
  std::string chunk(64 * 1024, '\0');
  bool skipping = false;  // inside a line that was too long
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) break;
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      const auto newline = data.find('\n');
      const auto piece = data.substr(0, newline);
      if (!skipping) pending.append(piece);
      if (pending.size() > max_inbound_line) {
        print_line("inbound line from " + source + " skipped: longer than " +
                   std::to_string(max_inbound_line) + " bytes");
        pending.clear();
        skipping = true;
      }
      if (newline == std::string_view::npos) break;
      if (!skipping) co_await route_line(host, pending, source);
      pending.clear();
      skipping = false;
      data.remove_prefix(newline + 1);
    }
  }
  if (!pending.empty() && !skipping) co_await route_line(host, pending, source);
}

asio::awaitable<void> serve_inbound(Host& host, local::socket connection) {
  auto socket = std::make_shared<local::socket>(std::move(connection));
  if (const auto key = host.sessions.add(closer(socket))) {
    co_await route_lines(host, *socket, "the inbound socket");
    host.sessions.remove(*key);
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
  std::error_code fs_ec;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, fs_ec))) {
    local::socket probe(host.io);
    error_code ec;
    probe.connect(local::endpoint(path.string()), ec);
    if (!ec) return fail(Error::io("another host is serving the inbound socket " + path.string()));
    std::filesystem::remove(path, fs_ec);
  } else if (std::filesystem::exists(std::filesystem::symlink_status(path, fs_ec))) {
    return fail(Error::io(path.string() + " exists and is not a socket"));
  }
  if (path.string().size() >= sizeof(sockaddr_un::sun_path))
    return fail(Error::io("inbound socket path too long: " + path.string()));
  auto acceptor = std::make_unique<local::acceptor>(asio::make_strand(host.io));
  error_code ec;
  acceptor->open(local(), ec);
  const mode_t old_mask = ::umask(0077);
  if (!ec) acceptor->bind(local::endpoint(path.string()), ec);
  ::umask(old_mask);
  if (!ec && ::chmod(path.c_str(), 0600) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + path.string() + ": " + ec.message()));
  return acceptor;
}

asio::awaitable<void> accept_inbound(Host& host, local::acceptor& acceptor) {
  Throttled failures(1s);
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(host.io), use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      co_await pause_after_accept_failure(ec, "inbound accept", failures);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_inbound(host, std::move(socket)), report("inbound connection"));
  }
}

asio::awaitable<void> supervise_inbound_cmd(Host& host, std::vector<std::string> argv) {
  const auto executor = co_await asio::this_coro::executor;
  auto pause = std::make_shared<asio::steady_timer>(executor);
  // The pause between runs ends at once when the host stops.
  const auto pause_key = host.sessions.add(
      [pause] { asio::post(pause->get_executor(), [pause] { pause->cancel(); }); });
  auto wait = 1s;
  while (pause_key && !host.stopping) {
    auto child = spawn({.program = argv.front(),
                        .args = {argv.begin() + 1, argv.end()},
                        .in = Stdio::null,
                        .out = Stdio::pipe,
                        .err = Stdio::inherit});
    if (!child) {
      print_line("inbound command " + argv.front() + " cannot start: " + child.error().message);
    } else {
      ChildGuard guard(child->pid);
      const auto started = std::chrono::steady_clock::now();
      auto out = std::make_shared<asio::posix::stream_descriptor>(executor, child->out);
      // A stop closes the output: the lines end, and the command is ended below.
      if (const auto key = host.sessions.add(closer(out))) {
        co_await route_lines(host, *out, "the inbound command");
        host.sessions.remove(*key);
      }
      error_code ignored;
      out->close(ignored);
      // Its output ended: unless the host is stopping, it has a moment to exit by itself first.
      const EndSteps steps{.patience = host.stopping ? 0s : 2s, .grace = inbound_cmd_grace};
      const int status = co_await end_child(guard.pid(), steps);
      guard.release();
      if (host.stopping) break;
      if (std::chrono::steady_clock::now() - started > 60s) wait = 1s;
      print_line("inbound command " + argv.front() + " " + describe_status(status) +
                 "; restarting in " + std::to_string(wait.count()) + " s");
    }
    pause->expires_after(wait);
    co_await pause->async_wait(use_tuple);
    wait = std::min(wait * 2, std::chrono::seconds(60));
  }
  if (pause_key) host.sessions.remove(*pause_key);
}

}  // namespace linkhost
