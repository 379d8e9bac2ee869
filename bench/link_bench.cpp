// The link service over loopback TCP, served by the daemon's own accept loop and sessions (with
// every deadline in place), each figure beside a baseline measured in the same run:
//
//   Ping/N:          round trips per second of `ping` with N connections, against a
//                    single-threaded epoll server written here that echoes each frame (no worker
//                    hop, no deadline), in alternating blocks of the same client: the goal is a
//                    speedup of at least 0.7. CPU per round trip counts both ends.
//   PingLatency:     p50 and p99 of one client's ping round trip while 200 sends hang on a fake
//                    `vorn` that sleeps, against the same client before the sends, same host;
//                    p99_slowdown is the busy p99 over the quiet one.
//   FanOut/N:        digest lines per second delivered to each of N following connections from
//                    one follow child (printing as fast as it can), against a plain server that
//                    writes the same frames to the same number of sockets 64 at a time, as the
//                    host batches them, with no child, channel or deadline: the least any fan-out
//                    costs, so the host's speedup stays below 1.
//                    The two run in alternating blocks.
//   IdleMemory:      resident memory per idle connection with 5,000 open, against a server that
//                    only keeps each accepted socket with a read pending. Each server runs in a
//                    fresh process of its own (so that neither reuses the other's freed heap) and
//                    the phones in another, so that only the server's side is counted.
//   StalledMemory:   resident memory per connection that announced a 1 MiB frame and sent one
//                    byte of it, 2,000 of them, in a fresh host process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/process.hpp"
#include "testing/dir.hpp"
#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "host.hpp"
#include "link/drain_gate.hpp"
#include "net/message_stream.hpp"
#include "net/timed_stream.hpp"
#include "net/tls_stream.hpp"
#include "phones.hpp"
#include "proto/frame.hpp"
#include "spool/spool.hpp"
#include "tls/tls.hpp"
#include "web.hpp"

namespace {

using namespace linkhost;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* token = "bench-token";
constexpr tls::Key bench_seed{7, 7, 7};
using TlsSocket = asio::ssl::stream<tcp::socket>;

// A phone's TLS context: TLS 1.3 with the link protocol, checking nothing (the benchmarks'
// servers have keys of their own).
asio::ssl::context& phone_tls() {
  static asio::ssl::context context = [] {
    static tls::HostCheck unused{};
    auto made = *tls::client_context(unused);
    SSL_CTX_set_verify(made.native_handle(), SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

// Writes an executable shell script.
std::string script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// The daemon's phone side, as run_daemon assembles it: one network thread, the store pool, the
// run queue, the real accept loop and sessions. `vorn` is what runs for sends, and the follow
// child prints one digest line after another as fast as it can.
struct HostServer {
  files::TestDir dir;
  Host host;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<tcp::acceptor> web;  // the web page's listener, plain HTTP on loopback
  std::vector<std::thread> threads;

  explicit HostServer(std::string vorn = "vorn-not-installed", bool with_tls = false) {
    if (with_tls) host.tls.emplace(std::move(*tls::server_context(bench_seed)));
    host.runner = std::make_shared<ProcessRunner>(std::move(vorn), 60s);
    host.state.token = token;
    host.state.endpoint = "mobile-gw";
    host.state.runner = host.runner;
    host.state.history = *HistoryStore::open(dir.path());
    host.state.spools = *SpoolStore::open(dir.path());
    const auto child = script(dir.path() / "follow-child",
                              "exec yes '{\"seq\":1,\"from\":\"bench\",\"text\":\"tick\"}'");
    host.state.follow = FollowHub::create(child);
    host.state.drains = std::make_shared<DrainGate>();
    host.serving = {.stores = host.stores.get_executor(),
                    .vorn_runs = std::make_shared<RunQueue>(8)};
    host.max_connections = 100'000;
    acceptor = std::move(*listen_phones(host, "127.0.0.1:0"));
    asio::co_spawn(acceptor->get_executor(), accept_phones(host, *acceptor), asio::detached);
    web = std::move(listen_web(host, {.address = "127.0.0.1:0",
                                      .state = dir.path(),
                                      .certificate = {},
                                      .key = {},
                                      .https = false})
                        ->acceptor);
    asio::co_spawn(web->get_executor(), accept_web(host, *web), asio::detached);
    threads.emplace_back([this] { host.io.run(); });
  }
  ~HostServer() {
    // The stop runs on the host's threads while the accept loop still gives them work.
    asio::co_spawn(host.io, stop(), asio::detached);
    for (auto& t : threads)
      t.join();
  }
  asio::awaitable<void> stop() {
    host.stopping = true;
    acceptor->close();
    web->close();
    host.serving.vorn_runs->stop();
    host.runner->stop();
    host.sessions.close_all();
    co_await host.state.follow->shutdown();
  }
  std::uint16_t port() const { return acceptor->local_endpoint().port(); }
  std::uint16_t web_port() const { return web->local_endpoint().port(); }
};

// A single-threaded epoll server that echoes each whole frame it reads: what a ping costs with
// no worker hop and no deadline.
class EpollEcho {
 public:
  EpollEcho() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1024);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(listener_);
    watch(wake_);
    thread_ = std::thread([this] { loop(); });
  }
  ~EpollEcho() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, pending] : connections_)
      ::close(fd);
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void loop() {
    epoll_event events[64];
    char buffer[64 * 1024];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) return;
        if (fd == listener_) {
          for (int c;
               (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            const int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_[c];
            watch(c);
          }
          continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          connections_.erase(fd);
          continue;
        }
        std::string& pending = connections_[fd];
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t whole = 0;
        while (pending.size() - whole >= 4) {
          const std::size_t length = link_proto::frame_length(pending.data() + whole);
          if (pending.size() - whole < 4 + length) break;
          whole += 4 + length;
        }
        for (std::size_t sent = 0; sent < whole;) {
          const ssize_t w = ::write(fd, pending.data() + sent, whole - sent);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
        pending.erase(0, whole);
      }
    }
  }

  int listener_ = -1, epoll_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<int, std::string> connections_;
  std::thread thread_;
};

// A phone's TLS connection run as the host runs its side: OpenSSL straight on the descriptor.
struct TlsPhone {
  std::unique_ptr<TimedStream<tcp>> lower;
  std::unique_ptr<tls::Stream<TimedStream<tcp>>> tls;
};
tcp::socket& stream_of(tcp::socket& socket) {
  return socket;
}
tls::Stream<TimedStream<tcp>>& stream_of(TlsPhone& phone) {
  return *phone.tls;
}

// A browser's link: a WebSocket to /link whose binary messages carry the frames.
using ClientWebSocket = boost::beast::websocket::stream<tcp::socket>;
struct WebPhone {
  std::unique_ptr<ClientWebSocket> ws;
  std::unique_ptr<MessageStream<ClientWebSocket>> bytes;
};

MessageStream<ClientWebSocket>& stream_of(WebPhone& phone) {
  return *phone.bytes;
}

// A connected phone socket, plain, after its TLS handshake, or a WebSocket after its upgrade (run
// on `io`, which must not be running yet).
template <class Socket>
Socket phone_socket(asio::io_context& io, std::uint16_t port) {
  const tcp::endpoint host(asio::ip::make_address("127.0.0.1"), port);
  if constexpr (std::is_same_v<Socket, TlsPhone>) {
    tcp::socket socket(io);
    socket.connect(host);
    socket.set_option(tcp::no_delay(true));
    TlsPhone phone{std::make_unique<TimedStream<tcp>>(std::move(socket)), nullptr};
    phone.tls = std::make_unique<tls::Stream<TimedStream<tcp>>>(*phone.lower, phone_tls());
    error_code ec;
    phone.tls->async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ec = e; });
    io.restart();
    io.run();
    if (ec) throw boost::system::system_error(ec);
    return phone;
  } else if constexpr (std::is_same_v<Socket, WebPhone>) {
    namespace websocket = boost::beast::websocket;
    WebPhone phone{std::make_unique<ClientWebSocket>(io), nullptr};
    phone.ws->next_layer().connect(host);
    phone.ws->next_layer().set_option(tcp::no_delay(true));
    const std::string where = "127.0.0.1:" + std::to_string(port);
    phone.ws->set_option(websocket::stream_base::decorator(
        [where](websocket::request_type& request) { request.set("Origin", "http://" + where); }));
    phone.ws->handshake(where, "/link");
    phone.ws->binary(true);
    phone.bytes = std::make_unique<MessageStream<ClientWebSocket>>(*phone.ws);
    return phone;
  } else {
    tcp::socket socket(io);
    socket.connect(host);
    socket.set_option(tcp::no_delay(true));
    return socket;
  }
}

// Phones: an io_context on its own thread.
template <class Socket = tcp::socket>
struct Phones {
  asio::io_context io;
  std::vector<Socket> sockets;
  std::thread thread;

  void connect(std::uint16_t port, int n) {
    sockets.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      sockets.push_back(phone_socket<Socket>(io, port));
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  ~Phones() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

const std::string& ping_frame() {
  static const std::string ping =
      link_proto::framed(link_proto::encode(link_proto::Request{link_proto::request::Ping{token}}));
  return ping;
}

template <class Socket>
asio::awaitable<void> ping_loop(Socket& socket, int rounds) {
  std::string answer(64, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(socket, asio::buffer(ping_frame()), use_awaitable);
    unsigned char prefix[4];
    co_await asio::async_read(socket, asio::buffer(prefix), use_awaitable);
    answer.resize(link_proto::frame_length(prefix));
    co_await asio::async_read(socket, asio::buffer(answer), use_awaitable);
  }
}

// CPU time of this process so far, every thread, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Pings through one server from N connections of one client, in blocks, adding up the time and
// CPU they took.
template <class Socket = tcp::socket>
struct PingRun {
  Phones<Socket> phones;
  int rounds;
  double seconds = 0, cpu_us = 0, round_trips = 0;

  PingRun(std::uint16_t port, int connections) : rounds(std::max(20, 2000 / connections)) {
    phones.connect(port, connections);
  }
  bool block() {
    std::atomic<int> left{static_cast<int>(phones.sockets.size())};
    const double cpu_before = process_cpu_us();
    const auto start = Clock::now();
    for (auto& socket : phones.sockets)
      asio::co_spawn(phones.io, ping_loop(stream_of(socket), rounds),
                     [&](std::exception_ptr) { --left; });
    phones.io.restart();
    phones.io.run();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu_us += process_cpu_us() - cpu_before;
    round_trips += static_cast<double>(phones.sockets.size()) * rounds;
    return left == 0;
  }
};

// Round trips through the host and through the epoll echo server in alternating blocks of the
// same client, so that both meet the same machine; both ends of the CPU are counted.
void BM_Ping(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  HostServer host;
  EpollEcho echo;
  PingRun through_host(host.port(), connections), through_echo(echo.port(), connections);
  for (auto _ : state) {
    if (!through_host.block() || !through_echo.block())
      state.SkipWithError("a ping loop did not finish");
  }
  const double host_rate = through_host.round_trips / through_host.seconds;
  const double echo_rate = through_echo.round_trips / through_echo.seconds;
  state.counters["rt_per_s"] = host_rate;
  state.counters["baseline_rt_per_s"] = echo_rate;
  state.counters["speedup"] = host_rate / echo_rate;
  state.counters["cpu_us_per_rt"] = through_host.cpu_us / through_host.round_trips;
  state.counters["baseline_cpu_us_per_rt"] = through_echo.cpu_us / through_echo.round_trips;
}

// Round trips over TLS against plaintext through the same host code, in alternating blocks of
// the same client.
void BM_TlsPing(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  HostServer plain, secured("vorn-not-installed", true);
  PingRun<TlsPhone> over_tls(secured.port(), connections);
  PingRun<> over_tcp(plain.port(), connections);
  for (auto _ : state) {
    if (!over_tls.block() || !over_tcp.block()) state.SkipWithError("a ping loop did not finish");
  }
  const double tls_rate = over_tls.round_trips / over_tls.seconds;
  const double tcp_rate = over_tcp.round_trips / over_tcp.seconds;
  state.counters["rt_per_s"] = tls_rate;
  state.counters["baseline_rt_per_s"] = tcp_rate;
  state.counters["speedup"] = tls_rate / tcp_rate;
}

// Round trips through the web page's WebSocket (plain HTTP on loopback) against the TLS phone
// listener of the same host, in alternating blocks of the same client.
void BM_WebSocketPing(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  HostServer host("vorn-not-installed", true);
  PingRun<WebPhone> over_web(host.web_port(), connections);
  PingRun<TlsPhone> over_tls(host.port(), connections);
  for (auto _ : state) {
    if (!over_web.block() || !over_tls.block()) state.SkipWithError("a ping loop did not finish");
  }
  const double web_rate = over_web.round_trips / over_web.seconds;
  const double tls_rate = over_tls.round_trips / over_tls.seconds;
  state.counters["rt_per_s"] = web_rate;
  state.counters["baseline_rt_per_s"] = tls_rate;
  state.counters["speedup"] = web_rate / tls_rate;
}

// Full handshakes one after another (connect, handshake, close) against the host and against
// `openssl s_server` with an Ed25519 certificate, in alternating blocks of the same client.
void BM_Handshakes(benchmark::State& state) {
  files::TestDir dir;
  const auto key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  auto made = spawn({.program = "openssl",
                     .args = {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key,
                              "-out", cert, "-subj", "/CN=bench", "-days", "1"},
                     .in = Stdio::null,
                     .out = Stdio::null,
                     .err = Stdio::null});
  int status = -1;
  if (made) ::waitpid(made->pid, &status, 0);
  std::uint16_t openssl_port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    openssl_port = probe.local_endpoint().port();
  }
  auto server = spawn(
      {.program = "openssl",
       .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(openssl_port), "-cert", cert,
                "-key", key, "-tls1_3", "-num_tickets", "0", "-quiet", "-naccept", "100000"},
       .in = Stdio::pipe,
       .out = Stdio::null,
       .err = Stdio::null});
  if (status != 0 || !server) {
    state.SkipWithError("openssl did not start");
    return;
  }
  HostServer host("vorn-not-installed", true);
  asio::io_context io;
  auto shake = [&](std::uint16_t port, int n, double& seconds) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      error_code ec;
      TlsSocket socket(io, phone_tls());
      socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) socket.handshake(asio::ssl::stream_base::client, ec);
      if (ec) return false;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  for (int tries = 0; tries < 50; ++tries) {  // until s_server listens
    double ignored = 0;
    if (shake(openssl_port, 1, ignored)) break;
    std::this_thread::sleep_for(100ms);
  }
  constexpr int block = 200;
  double host_seconds = 0, openssl_seconds = 0;
  int blocks = 0;
  for (auto _ : state) {
    if (!shake(host.port(), block, host_seconds) || !shake(openssl_port, block, openssl_seconds))
      state.SkipWithError("a handshake failed");
    ++blocks;
  }
  ::close(server->in);
  ::kill(server->pid, SIGTERM);
  ::waitpid(server->pid, &status, 0);
  state.counters["handshakes_per_s"] = blocks * block / host_seconds;
  state.counters["baseline_handshakes_per_s"] = blocks * block / openssl_seconds;
  state.counters["speedup"] = openssl_seconds / host_seconds;
}

// One blocking client's ping round trips, in microseconds, sorted.
std::vector<double> ping_round_trips(std::uint16_t port, int samples) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  std::vector<double> took;
  std::string answer(64, '\0');
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(ping_frame()));
    unsigned char prefix[4];
    asio::read(socket, asio::buffer(prefix));
    answer.resize(link_proto::frame_length(prefix));
    asio::read(socket, asio::buffer(answer));
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  return took;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void BM_PingLatency(benchmark::State& state) {
  constexpr int hanging = 200, samples = 2000;
  files::TestDir dir;
  const auto sleepy = script(dir.path() / "vorn", "exec sleep 60");
  for (auto _ : state) {
    HostServer server(sleepy);
    const auto quiet = ping_round_trips(server.port(), samples);
    // 200 sends: eight runs of the fake vorn sleep, 32 requests wait for one, the rest are
    // refused at once. Pings are timed once every refusal has arrived.
    Phones senders;
    senders.connect(server.port(), hanging);
    const std::string send = link_proto::framed(link_proto::encode(
        link_proto::Request{link_proto::request::Send{token, "bob", "me", "{}", "hello"}}));
    const std::size_t waiting =
        server.host.serving.vorn_runs->max_runs() + server.host.serving.vorn_runs->max_waiting();
    std::size_t refused = 0;
    for (auto& socket : senders.sockets)
      asio::write(socket, asio::buffer(send));
    const auto deadline = Clock::now() + 10s;
    while (refused < senders.sockets.size() - waiting && Clock::now() < deadline) {
      refused = 0;
      for (auto& socket : senders.sockets)
        refused += socket.available() > 0;
      std::this_thread::sleep_for(10ms);
    }
    if (refused < senders.sockets.size() - waiting) state.SkipWithError("refusals did not arrive");
    const auto busy = ping_round_trips(server.port(), samples);
    state.counters["p50_us"] = percentile(busy, 0.5);
    state.counters["p99_us"] = percentile(busy, 0.99);
    state.counters["p50_quiet_us"] = percentile(quiet, 0.5);
    state.counters["p99_quiet_us"] = percentile(quiet, 0.99);
    state.counters["p99_slowdown"] = percentile(busy, 0.99) / percentile(quiet, 0.99);
  }
}

// Reads frames until the socket ends, counting them.
asio::awaitable<void> count_frames(tcp::socket& socket, std::atomic<std::uint64_t>& frames) {
  std::string buffer(64 * 1024, '\0');
  std::size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + have, buffer.size() - have), use_tuple);
    if (ec) co_return;
    have += n;
    std::size_t at = 0;
    std::uint64_t whole = 0;
    while (have - at >= 4) {
      const std::size_t len = link_proto::frame_length(buffer.data() + at);
      if (have - at < 4 + len) break;
      at += 4 + len;
      ++whole;
    }
    frames.fetch_add(whole, std::memory_order_relaxed);
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

// A one-thread server that runs `serve` for each connection it accepts.
template <asio::awaitable<void> (*serve)(tcp::socket)>
struct PlainServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  PlainServer() {
    asio::co_spawn(io, accept_all(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~PlainServer() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Writes the same digest-delta frame to the connection as fast as it takes it, 64 frames a
// write as the host's follow does when lines queue up, once the connection has sent its request.
asio::awaitable<void> feed_deltas(tcp::socket socket) {
  static const std::string batch = [] {
    const std::string delta = link_proto::framed(link_proto::encode(link_proto::Response{
        link_proto::response::DigestDelta{R"({"seq":1,"from":"bench","text":"tick"})"}}));
    std::string frames;
    for (int i = 0; i < 64; ++i)
      frames += delta;
    return frames;
  }();
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);  // the request
  for (;;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
    if (ec) co_return;
  }
}

// Keeps the connection with a read pending and nothing else.
asio::awaitable<void> keep_reading(tcp::socket socket) {
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
}

using PlainFanOut = PlainServer<feed_deltas>;
using IdleBaseline = PlainServer<keep_reading>;

// One block of fan-out through a fresh `Server`: deliveries per second to `connections`
// followers over about a second, after a warm-up; 0 when nothing was delivered.
template <class Server>
double fanout_block(int connections) {
  auto server = std::make_unique<Server>();
  Phones phones;
  phones.connect(server->port(), connections);
  const std::string follow = link_proto::framed(
      link_proto::encode(link_proto::Request{link_proto::request::DigestFollow{token, "news"}}));
  std::atomic<std::uint64_t> frames{0};
  for (auto& socket : phones.sockets) {
    asio::write(socket, asio::buffer(follow));
    asio::co_spawn(phones.io, count_frames(socket, frames), asio::detached);
  }
  phones.run();
  // Warm up until every connection is being fed.
  std::this_thread::sleep_for(500ms);
  const auto start_frames = frames.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double delivered = static_cast<double>(frames.load() - start_frames);
  for (auto& socket : phones.sockets) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  server.reset();
  return delivered / seconds;
}

// Fan-out through the host and through the plain server in alternating blocks, so that both meet
// the same machine.
void BM_FanOut(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  double host = 0, plain = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    host += fanout_block<HostServer>(connections);
    plain += fanout_block<PlainFanOut>(connections);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["lines_per_s_per_conn"] = host / n / connections;
  state.counters["deliveries_per_s"] = host / n;
  state.counters["baseline_deliveries_per_s"] = plain / n;
  state.counters["speedup"] = plain > 0 ? host / plain : 0;
}

// The other processes a memory figure needs: this program started again in another mode.
Child start_self(std::vector<std::string> args) {
  auto child = spawn({.program = "/proc/self/exe",
                      .args = std::move(args),
                      .in = Stdio::pipe,
                      .out = Stdio::pipe,
                      .err = Stdio::inherit});
  return child ? *child : Child{};
}

void finish(Child& child) {
  if (child.in >= 0) ::close(child.in);
  if (child.out >= 0) ::close(child.out);
  child.in = child.out = -1;
  if (child.pid > 0) {
    int status;
    ::waitpid(child.pid, &status, 0);
  }
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Resident bytes per connection that a server child ("host" or "baseline") holds once `n`
// phones (plain or "stalled") are connected.
double bytes_per_connection(benchmark::State& state, const std::string& server_kind,
                            const std::string& phone_kind, int n) {
  Child server = start_self({"--serve", server_kind});
  char port_text[16] = {};
  if (server.pid <= 0 || ::read(server.out, port_text, sizeof port_text - 1) <= 0) {
    state.SkipWithError("the server did not start");
    finish(server);
    return 0;
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t descriptors = open_descriptors(server.pid);
  const std::size_t before = resident_bytes(server.pid);
  Child phones =
      start_self({"--phones", phone_kind, std::to_string(std::atoi(port_text)), std::to_string(n)});
  const auto deadline = Clock::now() + 60s;
  while (open_descriptors(server.pid) < descriptors + static_cast<std::size_t>(n) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  const std::size_t after = resident_bytes(server.pid);
  if (open_descriptors(server.pid) < descriptors + static_cast<std::size_t>(n))
    state.SkipWithError("not every phone connected");
  finish(phones);
  finish(server);
  return static_cast<double>(after - before) / n;
}

void BM_IdleTlsMemory(benchmark::State& state) {
  for (auto _ : state)
    state.counters["bytes_per_conn"] = bytes_per_connection(state, "host-tls", "tls", 5000);
}
void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state)
    state.counters["bytes_per_conn"] = bytes_per_connection(state, "host", "idle", 5000);
}
void BM_IdleMemoryBaseline(benchmark::State& state) {
  for (auto _ : state)
    state.counters["bytes_per_conn"] = bytes_per_connection(state, "baseline", "idle", 5000);
}
void BM_StalledMemory(benchmark::State& state) {
  for (auto _ : state)
    state.counters["bytes_per_conn"] = bytes_per_connection(state, "host", "stalled", 2000);
}

// Waits until standard input closes.
void wait_for_stdin_end() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

// `--serve host|host-tls|baseline`: serves on a free port, printed on standard output, until
// standard input closes.
int serve_main(const std::string& kind) {
  auto serve = [](auto& server) {
    const std::string port = std::to_string(server.port()) + "\n";
    (void)!::write(1, port.data(), port.size());
    wait_for_stdin_end();
    return 0;
  };
  if (kind == "host" || kind == "host-tls") {
    HostServer server("vorn-not-installed", kind == "host-tls");
    return serve(server);
  }
  IdleBaseline server;
  return serve(server);
}

// `--phones idle|stalled|tls PORT N`: opens N connections (a stalled one announces a 1 MiB frame
// and sends one byte of it), then waits until standard input closes.
int phones_main(const std::string& kind, std::uint16_t port, int n) {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  std::vector<TlsSocket> tls_sockets;
  sockets.reserve(static_cast<std::size_t>(n));
  tls_sockets.reserve(static_cast<std::size_t>(n));
  const std::string stall = link_proto::frame_prefix(1 << 20) + "{";
  for (int i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    error_code ec;
    sockets.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec && kind == "stalled") asio::write(sockets.back(), asio::buffer(stall), ec);
    if (ec) return 1;
    if (kind == "tls") {
      tls_sockets.emplace_back(std::move(sockets.back()), phone_tls());
      sockets.pop_back();
      tls_sockets.back().handshake(asio::ssl::stream_base::client, ec);
      if (ec) return 1;
    }
  }
  wait_for_stdin_end();
  return 0;
}

}  // namespace

BENCHMARK(BM_Ping)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsPing)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketPing)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshakes)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IdleTlsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemoryBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Thousands of connections, both ends in processes of this program.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve_main(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--phones") == 0)
    return phones_main(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), std::stoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
