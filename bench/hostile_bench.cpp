// The daemon's resident memory while peers that never authenticate do their worst at the default
// limits, and whether a paired phone is still answered meanwhile. The real linkhost program runs
// (plaintext on loopback, with its web listener) with vorn-sim as its network tool; the attackers
// run in this process, on one thread, for `seconds` each (HOSTILE_BENCH_SECONDS, default 10):
//
//   frames:     1,000 connections from as many loopback addresses, each announcing a 1 MiB frame
//               and sending 512 KiB and 1 byte of it, connecting again whenever the host closes.
//   websocket:  500 upgrades to the page's /link, each announcing a 1 MiB message and sending
//               512 KiB and 1 byte of it, connecting again likewise.
//   lines:      40 writers on the inbound socket, each sending a line of 15 MiB with no end.
//   all:        the three at once.
//   quiet:      none of them: the phone's figures on this machine as it is.
//   follows/N:  N endpoints whose digests grow by 900 kB lines as fast as the tool prints them,
//               each followed by 4 phones that never read (goals: under 20 MB beyond idle for
//               one, under 1 GB for 64).
//
// Reported: peak_mb (the daemon's peak resident set, VmHWM, goal under 100), idle_mb (its
// resident set before the attack), and ping_p50_ms, ping_max_ms and ping_failures of a paired
// phone pinging every 100 ms throughout, each ping on a new connection.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/records.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "testing/dir.hpp"

namespace {

using namespace linkhost;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int attack_seconds() {
  const char* text = std::getenv("HOSTILE_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 10;
  return seconds > 0 ? seconds : 10;
}

// The daemon under attack, with what the attackers and the phone need to reach it.
struct Daemon {
  files::TestDir dir;
  std::unique_ptr<test::Running> process;
  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  std::string token;
  fs::path inbound;

  bool start(std::vector<std::string> extra = {}) {
    const fs::path state = dir.path() / "state";
    const fs::path qr_file = dir.path() / "qr.txt";
    inbound = state / "inbound.sock";
    ::setenv("VORN_SIM_WORLD", (dir.path() / "world").c_str(), 1);
    std::vector<std::string> args = {
        "--state",     state.string(), "--listen",       "127.0.0.1:0", "--plaintext",   "--web",
        "127.0.0.1:0", "--no-qr",      "--shared-token", "--qr-file",   qr_file.string()};
    if (std::find(extra.begin(), extra.end(), "--vorn") == extra.end())
      args.insert(args.end(), {"--vorn", VORN_SIM_PROGRAM});
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<test::Running>(LINKHOST_PROGRAM, std::move(args));
    const std::string phones = "\nlistening on 127.0.0.1:", web = "web listening on http://";
    const bool up = process->wait_for([&](const std::string&, const std::string& err) {
      const std::string text = "\n" + err;
      const auto at = text.find(web);
      return text.find(phones) != std::string::npos && at != std::string::npos &&
             text.find('\n', at + 1) != std::string::npos;
    });
    if (!up) return false;
    const std::string err = "\n" + process->err();
    port = static_cast<std::uint16_t>(std::stoul(err.substr(err.find(phones) + phones.size())));
    const auto web_at = err.find(web) + web.size();
    const auto colon = err.find(':', web_at);
    web_port = static_cast<std::uint16_t>(std::stoul(err.substr(colon + 1)));
    const std::string payload = files::read_file(qr_file).value_or("");
    auto qr = link_proto::decode<link_proto::QrPayload>(payload.substr(0, payload.find('\n')));
    if (!qr) return false;
    token = qr->token;
    return true;
  }

  std::size_t status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    return 0;
  }
};

// The host closed or refused: the attacker connects again.
asio::awaitable<void> wait_closed(auto& socket) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> frames_attacker(std::uint16_t port, int index, Clock::time_point until) {
  const auto source = asio::ip::make_address_v4("127.1." + std::to_string(index / 250) + "." +
                                                std::to_string(index % 250 + 1));
  const std::string bytes = link_proto::frame_prefix(1 << 20) + std::string((1 << 19) + 1, '{');
  while (Clock::now() < until) {
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
    if (!ec)
      std::tie(ec) = co_await socket.async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
    if (ec) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // The write and the wait for the close run together: the host may stop reading midway.
    auto self = co_await asio::this_coro::executor;
    asio::co_spawn(
        self,
        [&socket, &bytes]() -> asio::awaitable<void> {
          co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        },
        asio::detached);
    co_await wait_closed(socket);
    socket.close(ec);
    // Let the detached write see the close before the socket goes.
    asio::steady_timer settle(self, 10ms);
    co_await settle.async_wait(use_tuple);
  }
}

asio::awaitable<void> websocket_attacker(std::uint16_t port, int index, Clock::time_point until) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string upgrade = "GET /link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  // A masked binary frame announcing 1 MiB, then half of it and one byte.
  std::string message = {char(0x82), char(0x80 | 127), 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4};
  message.append((1 << 19) + 1, 'x');
  const auto source = asio::ip::make_address_v4("127.2." + std::to_string(index / 250) + "." +
                                                std::to_string(index % 250 + 1));
  while (Clock::now() < until) {
    auto self = co_await asio::this_coro::executor;
    tcp::socket socket(self);
    error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
    if (!ec)
      std::tie(ec) = co_await socket.async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
    if (!ec)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(upgrade), use_tuple);
    asio::streambuf response;
    if (!ec)
      std::tie(ec, std::ignore) =
          co_await asio::async_read_until(socket, response, "\r\n\r\n", use_tuple);
    if (ec) {
      asio::steady_timer pause(self, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(
        self,
        [&socket, &message]() -> asio::awaitable<void> {
          co_await asio::async_write(socket, asio::buffer(message), use_tuple);
        },
        asio::detached);
    co_await wait_closed(socket);
    socket.close(ec);
    asio::steady_timer settle(self, 10ms);
    co_await settle.async_wait(use_tuple);
  }
}

asio::awaitable<void> lines_attacker(fs::path path, Clock::time_point until) {
  const std::string chunk(1 << 20, 'x');
  while (Clock::now() < until) {
    auto self = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(self);
    auto [ec] = co_await socket.async_connect(path.string(), use_tuple);
    for (int i = 0; !ec && i < 15 && Clock::now() < until; ++i)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
    // Holds the unfinished line until the host gives up on it.
    if (!ec) co_await wait_closed(socket);
    asio::steady_timer pause(self, 100ms);
    co_await pause.async_wait(use_tuple);
  }
}

// A network tool whose every followed endpoint is busy: it prints 900 kB digest lines as fast as
// it can; anything else goes to vorn-sim.
std::string busy_tool(const fs::path& dir) {
  const fs::path line = dir / "line.json";
  const std::string text =
      R"({"id":"1","from":"busy","text":")" + std::string(900'000, 'x') + "\"}\n";
  const fs::path tool = dir / "busy-vorn";
  const std::string script =
      "#!/bin/sh\n"
      "if [ \"$1 $2\" = \"endpoint digest\" ] && [ \"$4\" = --follow ]; then\n"
      "  while :; do cat '" +
      line.string() +
      "' || exit 1; done\n"
      "fi\n"
      "exec '" VORN_SIM_PROGRAM "' \"$@\"\n";
  if (!files::replace_file(line, text) || !files::replace_file(tool, script)) return {};
  fs::permissions(tool, fs::perms::owner_all);
  return tool.string();
}

// `followers` phones follow each of `endpoints` busy endpoints and never read.
std::vector<test::Client> slow_followers(const Daemon& daemon, int endpoints, int followers) {
  std::vector<test::Client> phones;
  for (int e = 0; e < endpoints; ++e)
    for (int f = 0; f < followers; ++f) {
      phones.push_back(test::Client::tcp(daemon.port));
      phones.back().write(link_proto::framed(link_proto::encode(link_proto::Request{
          link_proto::request::DigestFollow{daemon.token, "busy-" + std::to_string(e)}})));
    }
  return phones;
}

struct Figures {
  double idle_mb = 0, peak_mb = 0;
  std::vector<double> pings_ms;
  int ping_failures = 0;
  int follow_failures = 0;
};

Figures attack(const std::string& kind, int endpoints = 0) {
  Daemon daemon;
  Figures figures;
  std::vector<std::string> extra;
  if (kind == "follows") extra = {"--vorn", busy_tool(daemon.dir.path())};
  if (!daemon.start(extra)) return figures;
  std::this_thread::sleep_for(300ms);
  figures.idle_mb = double(daemon.status_kib("VmRSS")) / 1024;
  const auto until = Clock::now() + std::chrono::seconds(attack_seconds());

  std::atomic<bool> done = false;
  std::thread phone([&] {
    const std::string ping = link_proto::framed(
        link_proto::encode(link_proto::Request{link_proto::request::Ping{daemon.token}}));
    while (!done) {
      auto client = test::Client::tcp(daemon.port);
      const auto sent = Clock::now();
      const bool answered = client.connected() && client.write(ping) && client.read_frame(5s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (answered)
        figures.pings_ms.push_back(ms);
      else
        ++figures.ping_failures;
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<test::Client> followers;
  if (kind == "follows") {
    followers = slow_followers(daemon, endpoints, 4);
    // The follows are running once their first lines arrive.
    for (auto& follower : followers)
      if (!follower.read_frame(10s)) ++figures.follow_failures;
  }
  asio::io_context io;
  const bool all = kind == "all";
  if (all || kind == "frames")
    for (int i = 0; i < 1000; ++i)
      asio::co_spawn(io, frames_attacker(daemon.port, i, until), asio::detached);
  if (all || kind == "websocket")
    for (int i = 0; i < 500; ++i)
      asio::co_spawn(io, websocket_attacker(daemon.web_port, i, until), asio::detached);
  if (all || kind == "lines")
    for (int i = 0; i < 40; ++i)
      asio::co_spawn(io, lines_attacker(daemon.inbound, until), asio::detached);
  io.run_until(until + 1s);
  std::this_thread::sleep_until(until);
  done = true;
  phone.join();
  figures.peak_mb = double(daemon.status_kib("VmHWM")) / 1024;
  io.stop();
  return figures;
}

void BM_Hostile(benchmark::State& state, const std::string& kind) {
  for (auto _ : state) {
    const Figures figures = attack(kind, static_cast<int>(state.range(0)));
    if (figures.peak_mb == 0) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    state.counters["idle_mb"] = figures.idle_mb;
    state.counters["peak_mb"] = figures.peak_mb;
    std::vector<double> pings = figures.pings_ms;
    std::sort(pings.begin(), pings.end());
    if (!pings.empty()) {
      state.counters["ping_p50_ms"] = pings[pings.size() / 2];
      state.counters["ping_max_ms"] = pings.back();
    }
    state.counters["ping_failures"] = figures.ping_failures;
    if (kind == "follows") state.counters["follow_failures"] = figures.follow_failures;
  }
}

BENCHMARK_CAPTURE(BM_Hostile, quiet, std::string("quiet"))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Hostile, frames, std::string("frames"))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Hostile, websocket, std::string("websocket"))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Hostile, lines, std::string("lines"))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Hostile, all, std::string("all"))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Hostile, follows, std::string("follows"))
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
