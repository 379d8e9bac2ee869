// The link benchmarks of memory per connection, and main(), which also runs this program's
// server and phone processes for them: see link_bench.hpp.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cstring>
#include <fstream>

#include "base/process.hpp"
#include "link_bench.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/records.hpp"

namespace link_bench {
namespace {

// Keeps the connection with a read pending and nothing else.
asio::awaitable<void> keep_reading(tcp::socket socket) {
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
}

using IdleBaseline = PlainServer<keep_reading>;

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
void BM_WaitingDrainMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double idle = bytes_per_connection(state, "host", "idle", 1000);
    const double waiting = bytes_per_connection(state, "host", "waiting", 1000);
    state.counters["idle_bytes_per_conn"] = idle;
    state.counters["bytes_per_waiting_drain"] = waiting - idle;
  }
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

// `--phones idle|stalled|waiting|tls PORT N`: opens N connections (a stalled one announces a 1 MiB
// frame and sends one byte of it; a waiting one sends a drain that waits ten minutes for an
// arrival), then waits until standard input closes.
int phones_main(const std::string& kind, std::uint16_t port, int n) {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  std::vector<TlsSocket> tls_sockets;
  sockets.reserve(static_cast<std::size_t>(n));
  tls_sockets.reserve(static_cast<std::size_t>(n));
  const std::string stall = link_proto::frame_prefix(1 << 20) + "{";
  const std::string drain = link_proto::framed(link_proto::encode(
      link_proto::Request{link_proto::request::SpoolDrain{token, "phone", 0, 600}}));
  for (int i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    error_code ec;
    sockets.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec && kind == "stalled") asio::write(sockets.back(), asio::buffer(stall), ec);
    if (!ec && kind == "waiting") asio::write(sockets.back(), asio::buffer(drain), ec);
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

BENCHMARK(BM_IdleTlsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemoryBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingDrainMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace link_bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Thousands of connections, both ends in processes of this program.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return link_bench::serve_main(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--phones") == 0)
    return link_bench::phones_main(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                                   std::stoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
