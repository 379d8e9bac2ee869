// The link service over loopback TCP, each figure beside a baseline measured in the same run:
//
//   Ping/N:        round trips per second of `ping` through serve_request with N connections,
//                  against a minimal server that reads a frame, hops to the same worker pool and
//                  writes a fixed answer.
//   FanOut/N:      digest lines per second delivered to each of N following connections from one
//                  follow child (printing as fast as it can), against a plain loop writing the
//                  same frames to the same number of sockets.
//   IdleMemory:    resident memory per idle connection with 5,000 connections open (the phones
//                  live in a child process so that only the host's side is counted), against a
//                  server that only keeps each accepted socket with a read pending.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "base/asio.hpp"
#include "base/test_dir.hpp"
#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "link/drain_gate.hpp"
#include "link/serve.hpp"
#include "link_proto/frame.hpp"
#include "spool/spool.hpp"

extern char** environ;

namespace {

using namespace linkhost;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The host side: an io_context on its own thread, a worker pool, and a link state whose only
// network program is a follow child that prints lines as fast as it can.
struct Server {
  files::TestDir dir;
  asio::io_context io;
  asio::thread_pool workers{2};
  LinkState state;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> sessions{0};
  std::thread thread;

  Server() {
    state.token = "bench-token";
    state.endpoint = "mobile-gw";
    state.history = *HistoryStore::open(dir.path());
    state.spools = *SpoolStore::open(dir.path());
    // The follow child: prints one digest line after another as fast as it can.
    const auto child = dir.path() / "follow-child";
    std::ofstream(child)
        << "#!/bin/sh\nexec yes '{\"seq\":1,\"from\":\"bench\",\"text\":\"tick\"}'\n";
    std::filesystem::permissions(child, std::filesystem::perms::owner_all);
    state.follow = FollowHub::create(child.string());
    state.drains = std::make_shared<DrainGate>();
  }
  ~Server() {
    stop();
    workers.join();
  }
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    if (!thread.joinable()) return;
    std::promise<void> done;
    asio::co_spawn(io, state.follow->shutdown(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<void> serve_link(Server& server, tcp::socket socket) {
  ++server.sessions;
  for (bool in_step = true; in_step;)
    in_step = co_await serve_request(server.state, socket, socket, server.workers.get_executor());
}

// Reads a frame, hops to the worker pool and back, writes a fixed answer.
asio::awaitable<void> serve_minimal(Server& server, tcp::socket socket) {
  ++server.sessions;
  static const std::string pong = link_proto::framed(R"({"result":"pong"})");
  std::string body;
  for (;;) {
    unsigned char prefix[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), use_tuple);
    if (ec) co_return;
    body.resize((std::size_t{prefix[0]} << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3]);
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
    if (ec2) co_return;
    auto hop = []() -> asio::awaitable<int> { co_return 0; };
    co_await asio::co_spawn(server.workers, hop(), use_awaitable);
    auto [ec3, k] = co_await asio::async_write(socket, asio::buffer(pong), use_tuple);
    if (ec3) co_return;
  }
}

// Keeps the connection with a read pending and nothing else.
asio::awaitable<void> serve_idle(Server& server, tcp::socket socket) {
  ++server.sessions;
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
}

// Writes the same digest-delta frame to the socket as fast as it takes it.
asio::awaitable<void> serve_plain_fanout(Server& server, tcp::socket socket) {
  ++server.sessions;
  static const std::string delta = link_proto::framed(link_proto::encode(link_proto::Response{
      link_proto::response::DigestDelta{R"({"seq":1,"from":"bench","text":"tick"})"}}));
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);  // the request
  for (;;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(delta), use_tuple);
    if (ec) co_return;
  }
}

template <class Serve>
asio::awaitable<void> accept_all(Server& server, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await server.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(server.io, serve(server, std::move(socket)), asio::detached);
  }
}

// Phones: an io_context on its own thread.
struct Phones {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  std::thread thread;

  void connect(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      sockets.emplace_back(io);
      sockets.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      sockets.back().set_option(tcp::no_delay(true));
    }
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  ~Phones() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

asio::awaitable<void> ping_loop(tcp::socket& socket, int rounds) {
  static const std::string ping = link_proto::framed(
      link_proto::encode(link_proto::Request{link_proto::request::Ping{"bench-token"}}));
  std::string answer(64, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(socket, asio::buffer(ping), use_awaitable);
    unsigned char prefix[4];
    co_await asio::async_read(socket, asio::buffer(prefix), use_awaitable);
    answer.resize(prefix[3]);
    co_await asio::async_read(socket, asio::buffer(answer), use_awaitable);
  }
}

template <class Serve>
void run_ping(benchmark::State& state, Serve serve) {
  const int connections = static_cast<int>(state.range(0));
  const int rounds = std::max(20, 4000 / connections);
  Server server;
  asio::co_spawn(server.io, accept_all(server, serve), asio::detached);
  server.start();
  Phones phones;
  phones.connect(server.port(), connections);
  for (auto _ : state) {
    std::atomic<int> left{connections};
    for (auto& socket : phones.sockets)
      asio::co_spawn(phones.io, ping_loop(socket, rounds), [&](std::exception_ptr) { --left; });
    phones.io.restart();
    phones.io.run();
    if (left != 0) state.SkipWithError("a ping loop did not finish");
  }
  state.SetItemsProcessed(state.iterations() * connections * rounds);
}

void BM_Ping(benchmark::State& state) {
  run_ping(state, serve_link);
}
void BM_PingBaseline(benchmark::State& state) {
  run_ping(state, serve_minimal);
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
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      const std::size_t len = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      if (have - at < 4 + len) break;
      at += 4 + len;
      ++whole;
    }
    frames.fetch_add(whole, std::memory_order_relaxed);
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

template <class Serve>
void run_fanout(benchmark::State& state, Serve serve) {
  const int connections = static_cast<int>(state.range(0));
  Server server;
  asio::co_spawn(server.io, accept_all(server, serve), asio::detached);
  server.start();
  Phones phones;
  phones.connect(server.port(), connections);
  const std::string follow = link_proto::framed(link_proto::encode(
      link_proto::Request{link_proto::request::DigestFollow{"bench-token", "news"}}));
  std::atomic<std::uint64_t> frames{0};
  for (auto& socket : phones.sockets) {
    asio::write(socket, asio::buffer(follow));
    asio::co_spawn(phones.io, count_frames(socket, frames), asio::detached);
  }
  phones.run();
  // Warm up until every connection is being fed.
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const auto start_frames = frames.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double delivered = static_cast<double>(frames.load() - start_frames);
    state.SetIterationTime(seconds);
    state.counters["lines_per_s_per_conn"] = delivered / seconds / connections;
    state.counters["deliveries_per_s"] = delivered / seconds;
  }
  for (auto& socket : phones.sockets) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  server.stop();
}

void BM_FanOut(benchmark::State& state) {
  run_fanout(state, serve_link);
}
void BM_FanOutBaseline(benchmark::State& state) {
  run_fanout(state, serve_plain_fanout);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Starts this program again as the phones: `--phones PORT N` opens N connections, then waits
// until its standard input closes.
pid_t spawn_phones(std::uint16_t port, int n, int& keep_open) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  std::string port_text = std::to_string(port), n_text = std::to_string(n);
  char self[] = "/proc/self/exe";
  char flag[] = "--phones";
  char* argv[] = {self, flag, port_text.data(), n_text.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  keep_open = fds[1];
  return pid;
}

template <class Serve>
void run_idle_memory(benchmark::State& state, Serve serve) {
  constexpr int connections = 5000;
  for (auto _ : state) {
    Server server;
    asio::co_spawn(server.io, accept_all(server, serve), asio::detached);
    server.start();
    std::this_thread::sleep_for(200ms);
    const std::size_t before = resident_bytes();
    int keep_open = -1;
    const pid_t phones = spawn_phones(server.port(), connections, keep_open);
    for (int i = 0; i < 600 && server.sessions < connections; ++i)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    const std::size_t after = resident_bytes();
    if (server.sessions < connections) state.SkipWithError("not every phone connected");
    state.counters["bytes_per_conn"] =
        static_cast<double>(after - before) / static_cast<double>(connections);
    ::close(keep_open);
    int status;
    ::waitpid(phones, &status, 0);
    server.stop();
  }
}

void BM_IdleMemory(benchmark::State& state) {
  run_idle_memory(state, serve_link);
}
void BM_IdleMemoryBaseline(benchmark::State& state) {
  run_idle_memory(state, serve_idle);
}

int phones_main(std::uint16_t port, int n) {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    error_code ec;
    sockets.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 1;
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

BENCHMARK(BM_Ping)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingBaseline)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FanOutBaseline)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemoryBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--phones") == 0)
    return phones_main(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
