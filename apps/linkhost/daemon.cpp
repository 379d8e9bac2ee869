#include "daemon.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "history/history.hpp"
#include "host_input.hpp"
#include "link/identity.hpp"
#include "link/serve.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"
#include "vorn/process_runner.hpp"
#include "vorn/spawn.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using asio::use_awaitable;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The longest inbound line taken; a longer one is reported and skipped.
constexpr std::size_t max_inbound_line = 16 * 1024 * 1024;

// Open connections, so that a stop can close them. Each entry closes its connection on the
// connection's own strand.
class Sessions {
 public:
  // Registers `close`; returns its key, or nothing when the host is already stopping (the
  // caller then closes the connection itself).
  std::optional<std::uint64_t> add(std::function<void()> close) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closers_.emplace(next_, std::move(close));
    return next_++;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    closers_.erase(key);
  }
  void close_all() {
    std::unordered_map<std::uint64_t, std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closers.swap(closers_);
    }
    for (auto& [key, close] : closers)
      close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;
};

// Everything the running daemon owns.
struct Host {
  asio::io_context io;
  asio::thread_pool workers{4};
  LinkState state;
  Sessions sessions;
  std::atomic<bool> stopping{false};
  std::atomic<pid_t> inbound_child{-1};
};

// Closes a socket on its own executor, where its operations run.
template <class Socket>
std::function<void()> closer(const std::shared_ptr<Socket>& socket) {
  return [socket] {
    asio::post(socket->get_executor(), [socket] {
      std::error_code ignored;
      socket->shutdown(Socket::shutdown_both, ignored);
      socket->close(ignored);
    });
  };
}

// Reports a task that ended by an exception; none is expected.
auto report(std::string what) {
  return [what = std::move(what)](std::exception_ptr failure) {
    if (failure) print_line(what + " failed: " + describe_failure(failure));
  };
}

asio::awaitable<void> serve_phone(Host& host, tcp::socket connection) {
  auto socket = std::make_shared<tcp::socket>(std::move(connection));
  const auto key = host.sessions.add(closer(socket));
  if (key) {
    // GCC 12 miscompiles a co_await in a loop condition at -O2: await in the body instead.
    for (bool in_step = true; in_step;)
      in_step = co_await serve_request(host.state, *socket, *socket, host.workers.get_executor());
    host.sessions.remove(*key);
  }
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

asio::awaitable<void> accept_phones(Host& host, tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(host.io), use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      // Out of descriptors and the like: say so and try again shortly.
      print_line("accept failed: " + ec.message());
      pause.expires_after(100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_phone(host, std::move(socket)), report("phone connection"));
  }
}

// Hands one inbound line to the router on a worker thread and waits for it, so that messages
// from one source are routed in order.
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
    inbound(*history, *spools, message);
    co_return;
  };
  co_await asio::co_spawn(
      host.workers, job(host.state.history, host.state.spools, std::move(*message)), use_tuple);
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
  const auto key = host.sessions.add(closer(socket));
  if (key) {
    co_await route_lines(host, *socket, "the inbound socket");
    host.sessions.remove(*key);
  }
  std::error_code ignored;
  socket->close(ignored);
}

asio::awaitable<void> accept_inbound(Host& host, local::acceptor& acceptor) {
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(host.io), use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      print_line("inbound accept failed: " + ec.message());
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_inbound(host, std::move(socket)), report("inbound connection"));
  }
}

// Runs the inbound command, routing the lines it prints; restarts it when it ends, after a pause
// that doubles up to a minute (and starts again at a second once a run lasted a minute).
asio::awaitable<void> supervise_inbound_cmd(Host& host, std::vector<std::string> argv,
                                            std::shared_ptr<asio::steady_timer> pause) {
  auto wait = 1s;
  const auto executor = co_await asio::this_coro::executor;
  while (!host.stopping) {
    SpawnSpec command{
        argv.front(), {argv.begin() + 1, argv.end()}, Stdio::null, Stdio::pipe, Stdio::inherit};
    auto child = spawn(command);
    if (!child) {
      print_line("inbound command " + argv.front() + " cannot start: " + child.error().message);
    } else {
      host.inbound_child = child->pid;
      if (host.stopping) signal_group(child->pid, SIGTERM);
      const auto started = std::chrono::steady_clock::now();
      asio::posix::stream_descriptor out(executor, std::exchange(child->out, -1));
      co_await route_lines(host, out, "the inbound command");
      out.close();
      // Its output ended: end it for good and reap it off the I/O threads.
      auto reap_job = [](Child child) -> asio::awaitable<int> {
        const pid_t pid = child.pid;
        if (auto status = reap_within(pid, 2s)) co_return *status;
        finish(child);
        co_return -1;
      };
      auto [failure, status] = co_await asio::co_spawn(host.workers, reap_job(*child), use_tuple);
      host.inbound_child = -1;
      if (host.stopping) break;
      if (std::chrono::steady_clock::now() - started > 60s) wait = 1s;
      print_line("inbound command " + argv.front() + " " + describe_status(failure ? -1 : status) +
                 "; restarting in " + std::to_string(wait.count()) + " s");
    }
    pause->expires_after(wait);
    co_await pause->async_wait(use_tuple);
    wait = std::min(wait * 2, std::chrono::seconds(60));
  }
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

Result<std::unique_ptr<tcp::acceptor>> listen_tcp(Host& host, const std::string& text) {
  auto address = parse_listen(text);
  if (!address) return fail(address.error());
  tcp::resolver resolver(host.io);
  std::error_code ec;
  auto results = resolver.resolve(address->host, std::to_string(address->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return fail(Error::io("cannot resolve " + address->host + ": " + ec.message()));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(host.io));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + text + ": " + ec.message()));
  return acceptor;
}

// Binds the inbound socket, owner-only. A leftover socket file of a host that is gone is
// replaced; one that still answers belongs to a running host and is an error.
Result<std::unique_ptr<local::acceptor>> listen_inbound(Host& host,
                                                        const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, ec))) {
    local::socket probe(host.io);
    probe.connect(local::endpoint(path.string()), ec);
    if (!ec) return fail(Error::io("another host is serving the inbound socket " + path.string()));
    std::filesystem::remove(path, ec);
  } else if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return fail(Error::io(path.string() + " exists and is not a socket"));
  }
  if (path.string().size() >= sizeof(sockaddr_un::sun_path))
    return fail(Error::io("inbound socket path too long: " + path.string()));
  auto acceptor = std::make_unique<local::acceptor>(asio::make_strand(host.io));
  acceptor->open(local(), ec);
  const mode_t old_mask = ::umask(0077);
  if (!ec) acceptor->bind(local::endpoint(path.string()), ec);
  ::umask(old_mask);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + path.string() + ": " + ec.message()));
  return acceptor;
}

// Builds the shared state. Any failure names what failed.
Result<std::string> assemble(Host& host, const DaemonOptions& options) {
  auto identity = load_or_create(options.state);
  if (!identity)
    return fail(Error::io("cannot load the host identity in " + options.state.string() + ": " +
                          identity.error().message));
  auto history = HistoryStore::open(options.state);
  if (!history) return fail(Error::io("cannot open the history: " + history.error().message));
  auto spools = SpoolStore::open(options.state);
  if (!spools) return fail(Error::io("cannot open the spools: " + spools.error().message));
  host.state.endpoint = options.endpoint;
  host.state.token = identity->token;
  host.state.history = *history;
  host.state.spools = *spools;
  host.state.follow = FollowHub::create(options.vorn);
  host.state.drains = std::make_shared<DrainGate>();
  bind_operations(host.state, std::make_shared<ProcessRunner>(options.vorn, options.vorn_timeout));
  return qr_payload(identity->key.public_key, options.endpoint, identity->token);
}

asio::awaitable<void> stop(Host& host, tcp::acceptor& phones, local::acceptor& inbound,
                           std::shared_ptr<asio::steady_timer> restart_pause) {
  host.stopping = true;
  asio::post(phones.get_executor(), [&phones] {
    std::error_code ignored;
    phones.close(ignored);
  });
  asio::post(inbound.get_executor(), [&inbound] {
    std::error_code ignored;
    inbound.close(ignored);
  });
  if (restart_pause)
    asio::post(restart_pause->get_executor(), [restart_pause] { restart_pause->cancel(); });
  if (const pid_t child = host.inbound_child; child > 0) signal_group(child, SIGTERM);
  co_await host.state.follow->shutdown();
  host.sessions.close_all();
}

}  // namespace

void show_pairing(const std::string& payload, bool draw) {
  std::string out = payload + "\n";
  if (draw) out += render_qr(payload);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int run_daemon(const DaemonOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Host host;
  auto payload = assemble(host, options);
  if (!payload) {
    print_line("linkhost: " + payload.error().message);
    return 1;
  }
  std::optional<std::vector<std::string>> inbound_argv;
  if (options.inbound_cmd) {
    auto argv = split_command(*options.inbound_cmd);
    if (!argv) {
      print_line("linkhost: invalid --inbound-cmd: " + argv.error().message);
      return 2;
    }
    inbound_argv = std::move(*argv);
  }
  auto phones = listen_tcp(host, options.listen);
  if (!phones) {
    print_line("linkhost: " + phones.error().message);
    return 1;
  }
  const auto socket_path = options.inbound_socket.value_or(options.state / "inbound.sock");
  auto inbound = listen_inbound(host, socket_path);
  if (!inbound) {
    print_line("linkhost: " + inbound.error().message);
    return 1;
  }
  // The pairing payload is shown only once the host can serve the phone that scans it.
  show_pairing(*payload, !options.no_qr && ::isatty(STDOUT_FILENO));
  if (options.qr_file) {
    if (auto written = files::replace_file(*options.qr_file, *payload + "\n"); !written) {
      print_line("linkhost: cannot write the QR payload file: " + written.error().message);
      std::error_code ignored;
      std::filesystem::remove(socket_path, ignored);
      return 1;
    }
  }
  print_line("listening on " + endpoint_text((*phones)->local_endpoint()));

  asio::co_spawn((*phones)->get_executor(), accept_phones(host, **phones),
                 report("accepting phones"));
  asio::co_spawn((*inbound)->get_executor(), accept_inbound(host, **inbound),
                 report("accepting inbound messages"));
  std::shared_ptr<asio::steady_timer> restart_pause;
  if (inbound_argv) {
    auto strand = asio::make_strand(host.io);
    restart_pause = std::make_shared<asio::steady_timer>(strand);
    asio::co_spawn(strand, supervise_inbound_cmd(host, *inbound_argv, restart_pause),
                   report("inbound command"));
  }
  asio::signal_set signals(host.io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    print_line("stopping");
    asio::co_spawn(host.io, stop(host, **phones, **inbound, restart_pause), report("stopping"));
  });

  std::thread second([&] { host.io.run(); });
  host.io.run();
  second.join();
  host.workers.join();
  std::error_code ignored;
  std::filesystem::remove(socket_path, ignored);
  return 0;
}

}  // namespace linkhost
