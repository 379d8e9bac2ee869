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
//   DeliveryLatency: from the inbound acknowledgement of a message to the phone having it, p50
//                    and p99, with the phone's drain (with ack) waiting at the host for it, against
//                    the same host answering a drain the phone sends at the acknowledgement (the
//                    floor), in alternating blocks: p99_slowdown is ours over the floor's p99
//                    (goal: at most 1.5). A message that reaches the phone before its writer reads
//                    the acknowledgement counts as 0.
//   WaitingDrainMemory: resident memory per drain waiting for an arrival, 1,000 of them, beyond
//                    the same number of idle connections, each measured in a fresh host process
//                    (goal: under 4 KiB).
//
// The benchmarks are in link_ping_bench.cpp (Ping, PingLatency, TLS, WebSocket, handshakes),
// link_delivery_bench.cpp, link_fanout_bench.cpp and link_memory_bench.cpp (with main()); this
// header has what they
// share: the daemon's phone side in this process, phones on a thread of their own, a plain
// one-thread server for the baselines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "host.hpp"
#include "testing/dir.hpp"
#include "tls/tls.hpp"

namespace link_bench {

using namespace linkhost;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr const char* token = "bench-token";
inline constexpr tls::Key bench_seed{7, 7, 7};
using TlsSocket = asio::ssl::stream<tcp::socket>;

// A phone's TLS context: TLS 1.3 with the link protocol, checking nothing (the benchmarks'
// servers have keys of their own).
asio::ssl::context& phone_tls();

// Writes an executable shell script.
std::string script(const std::filesystem::path& path, const std::string& body);

// The daemon's phone side, as run_daemon assembles it: one network thread, the store pool, the
// run queue, the real accept loop and sessions, and the inbound socket with its router. `vorn`
// is what runs for sends, and the follow child prints one digest line after another as fast as
// it can.
struct HostServer {
  files::TestDir dir;
  Host host;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<tcp::acceptor> web;  // the web page's listener, plain HTTP on loopback
  std::unique_ptr<asio::local::stream_protocol::acceptor> inbound;
  std::vector<std::thread> threads;

  explicit HostServer(std::string vorn = "vorn-not-installed", bool with_tls = false);
  ~HostServer();
  asio::awaitable<void> stop();
  std::filesystem::path inbound_socket() const { return dir.path() / "inbound.sock"; }
  std::uint16_t port() const { return acceptor->local_endpoint().port(); }
  std::uint16_t web_port() const { return web->local_endpoint().port(); }
};

// The value at `p` (0 to 1) of sorted samples.
inline double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// A connected phone socket (run on `io`, which must not be running yet): plain here; the ping
// benchmarks add one after its TLS handshake and a WebSocket after its upgrade.
template <class Socket>
Socket phone_socket(asio::io_context& io, std::uint16_t port);

template <>
inline tcp::socket phone_socket<tcp::socket>(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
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

}  // namespace link_bench
