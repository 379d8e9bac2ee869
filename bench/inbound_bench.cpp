// Inbound messages through the daemon's inbound socket, acknowledged, beside one writer doing the
// same appends and syncs in a plain loop over the same files, in the same run. Three devices are
// paired; each message goes to one sender's history and to the three queues.
//
//   Acknowledged/W: W writers at once, each sending a message and waiting for its
//       acknowledgement before the next; messages per second in msgs_per_s, the plain loop's in
//       plain_per_s, and speedup the first over the second (goals: at least 0.8 with one writer,
//       at least 5 with 256, where messages that arrive together share their syncs).
//
// The state lives in a temporary directory under /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "history/history.hpp"
#include "host.hpp"
#include "inbound_feed.hpp"
#include "proto/json.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"
#include "testing/dir.hpp"

namespace {

using namespace linkhost;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 3;
std::atomic<std::uint64_t> g_next{0};

// A message line with an id of its own, about 200 bytes.
std::string message_line(const std::string& from) {
  const std::string id = "bench-" + std::to_string(g_next++);
  std::string line = R"({"headers":[["from",")" + from + R"("],["json",)";
  link_proto::append_json_string(line, R"({"msg-id":")" + id + R"("})");
  line += R"(]],"body":"message )" + id +
          R"( with some ordinary text to give it a typical length of a chat line"})";
  return line + "\n";
}

// The daemon's inbound side, serving on its own two threads.
struct Inbound {
  files::TestDir dir;
  Host host;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  fs::path socket_path;
  std::vector<std::thread> threads;

  Inbound() {
    host.state.history = *HistoryStore::open(dir.path());
    host.state.spools = *SpoolStore::open(dir.path());
    for (int d = 0; d < kDevices; ++d)
      (void)host.state.spools->register_device("device-" + std::to_string(d));
    host.router = std::make_unique<InboundRouter>(host.state.history, host.state.spools);
    socket_path = dir.path() / "inbound.sock";
    acceptor = std::move(*listen_inbound(host, socket_path));
    asio::co_spawn(acceptor->get_executor(), accept_inbound(host, *acceptor), report("accept"));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { host.io.run(); });
  }
  ~Inbound() {
    host.stopping = true;
    asio::post(acceptor->get_executor(), [this] {
      error_code ignored;
      acceptor->close(ignored);
    });
    host.sessions.close_all();
    for (auto& t : threads)
      t.join();
    host.router->stop();
  }
};

Inbound& inbound() {
  static Inbound in;
  return in;
}

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::copy(text.begin(), text.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `count` messages one after another, each after the last one's acknowledgement; how many
// were acknowledged as stored.
int write_and_wait(const fs::path& socket_path, const std::string& from, int count) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return 0;
  int stored = 0;
  std::string pending;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const std::string line = message_line(from);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    while (pending.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const auto lf = pending.find('\n');
    if (lf == std::string::npos) break;
    stored += pending.starts_with(R"({"stored":)");
    pending.erase(0, lf + 1);
  }
  ::close(fd);
  return stored;
}

bool plain_append(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The plain loop: for each message, one synced append to the sender's history and to each
// queue, one after another. Messages per second.
double plain_loop(int messages) {
  const auto& in = inbound();
  const fs::path log = in.host.state.history->log_path("plain-sender");
  std::vector<fs::path> queues;
  for (int d = 0; d < kDevices; ++d)
    queues.push_back(in.host.state.spools->spool_path("device-" + std::to_string(d)));
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    const std::string line = message_line("plain-sender");
    plain_append(log, line);
    for (const auto& q : queues)
      plain_append(q, line);
  }
  return messages / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Acknowledged(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const int per_writer = std::max(4, 1200 / writers);
  const auto& in = inbound();
  double ours = 0, plain = 0;
  for (auto _ : state) {
    std::atomic<int> stored{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
      threads.emplace_back([&, w] {
        stored += write_and_wait(in.socket_path, "sender-" + std::to_string(w % 16), per_writer);
      });
    for (auto& t : threads)
      t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (stored != writers * per_writer) state.SkipWithError("not every message was stored");
    state.SetIterationTime(seconds);
    ours += writers * per_writer / seconds;
    plain += plain_loop(200);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = ours / n;
  state.counters["plain_per_s"] = plain / n;
  state.counters["speedup"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_Acknowledged)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
