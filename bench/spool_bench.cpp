// Spool speed beside the plain file operations it is bounded by, in the same run:
//
//   AppendVsPlain, AppendAll16VsPlain: append to one device and append_all over 16 devices, each
//       interleaved with plain appends that open the same files, write one line, sync and close.
//   DrainQueue/N: a whole queue of N entries of about 1 KB drained through serve_request, one
//       Drained frame after another until one comes back empty, as a phone back from a week away
//       does; plain_ms is reading the same queue file a block at a time and writing its bytes to
//       the same kind of socket, each side first in turn (goal: at most twice that, a speedup of
//       at least 0.5), and per_entry_us shows that the cost follows N (goal: 10 N takes at most
//       15 times as long as N).
//   DrainAckedVsPlain/N: the same, with acknowledged drains against plain ones (goal: a speedup
//       of at least 0.9).
//
// The spools live in a temporary directory under /tmp, removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "history/history.hpp"
#include "link/drain_gate.hpp"
#include "link/link_state.hpp"
#include "link/streams.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "spool/spool.hpp"
#include "testing/dir.hpp"

namespace {

using link_proto::SpoolEntry;
using linkhost::error_code;
using linkhost::SpoolStore;
namespace fs = std::filesystem;

constexpr int kDevices = 16;

linkhost::files::TestDir* g_dir = nullptr;
std::uint64_t g_next_id = 0;

SpoolEntry sample_entry(std::uint64_t n) {
  return SpoolEntry{.msg_id = "id-" + std::to_string(n),
                    .ts_ms = 1700000000000 + n,
                    .from = "alice",
                    .kind = "msg",
                    .body = "message number " + std::to_string(n) +
                            " with some ordinary text to give it a typical length of a chat line",
                    .json = R"({"msg-id":"id-)" + std::to_string(n) + R"("})"};
}

// One store with kDevices registered devices, "device-00" to "device-15".
std::shared_ptr<SpoolStore> store() {
  static std::shared_ptr<SpoolStore> s = [] {
    auto opened = SpoolStore::open(g_dir->path());
    if (!opened) return std::shared_ptr<SpoolStore>();
    for (int i = 0; i < kDevices; ++i) {
      const std::string name = (i < 10 ? "device-0" : "device-") + std::to_string(i);
      if (!(*opened)->register_device(name)) return std::shared_ptr<SpoolStore>();
    }
    return *opened;
  }();
  return s;
}

bool plain_append(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& step) {
  const auto t0 = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `ours` and `plain` once per iteration in alternating order, so that the disk's changing
// speed weighs on both alike. The time reported is ours; plain_us is the plain step's mean and
// speedup the plain time over ours (1.0 is parity; the goal is at least 0.9).
void interleave(benchmark::State& state, const std::function<bool()>& ours,
                const std::function<bool()>& plain) {
  double t_ours = 0, t_plain = 0;
  bool ours_first = true;
  for (auto _ : state) {
    bool ok = true;
    auto run_ours = [&] { ok = ours() && ok; };
    auto run_plain = [&] { ok = plain() && ok; };
    double a, b;
    if (ours_first) {
      a = seconds_of(run_ours);
      b = seconds_of(run_plain);
    } else {
      b = seconds_of(run_plain);
      a = seconds_of(run_ours);
    }
    ours_first = !ours_first;
    if (!ok) state.SkipWithError("append failed");
    t_ours += a;
    t_plain += b;
    state.SetIterationTime(a);
  }
  state.counters["plain_us"] = t_plain / static_cast<double>(state.iterations()) * 1e6;
  state.counters["speedup"] = t_ours > 0 ? t_plain / t_ours : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// append to one device, beside a plain append of one line to the same file.
void BM_AppendVsPlain(benchmark::State& state) {
  const fs::path path = store()->spool_path("device-00");
  interleave(
      state, [] { return store()->append("device-00", sample_entry(g_next_id++)).has_value(); },
      [&] { return plain_append(path, link_proto::encode(sample_entry(g_next_id++)) + "\n"); });
}
BENCHMARK(BM_AppendVsPlain)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// append_all over 16 devices, beside plain appends of one line to each of the same 16 files.
void BM_AppendAll16VsPlain(benchmark::State& state) {
  std::vector<fs::path> paths;
  for (const auto& d : store()->devices())
    paths.push_back(store()->spool_path(d));
  if (paths.size() != kDevices) state.SkipWithError("devices missing");
  interleave(
      state,
      [] {
        const SpoolEntry entry = sample_entry(g_next_id++);
        auto n = store()->append_all(std::span(&entry, 1));
        return n && n->devices == kDevices;
      },
      [&] {
        const std::string line = link_proto::encode(sample_entry(g_next_id++)) + "\n";
        bool ok = true;
        for (const auto& p : paths)
          ok = plain_append(p, line) && ok;
        return ok;
      });
}
BENCHMARK(BM_AppendAll16VsPlain)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// --- draining a whole queue -------------------------------------------------------------

using Socket = asio::local::stream_protocol::socket;

// The host side of one phone connection, serving requests on its own thread until the phone
// hangs up.
struct DrainHost {
  asio::io_context io;
  asio::thread_pool stores{1};
  linkhost::LinkState state;
  linkhost::Serving serving;
  Socket phone{io};
  std::thread thread;

  explicit DrainHost(const fs::path& dir) {
    state.token = "t";
    state.spools = store();
    state.history = *linkhost::HistoryStore::open(dir);
    state.drains = std::make_shared<linkhost::DrainGate>();
    serving = {.stores = stores.get_executor(),
               .vorn_runs = std::make_shared<linkhost::RunQueue>(1),
               .frame_timeout = std::chrono::seconds(60)};
    Socket host(io);
    asio::local::connect_pair(phone, host);
    asio::co_spawn(io, serve(linkhost::LocalStream(std::move(host))), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~DrainHost() {
    error_code ignored;
    phone.close(ignored);
    thread.join();
    serving.vorn_runs->join();
    stores.join();
  }

  asio::awaitable<void> serve(linkhost::LocalStream host) {
    for (bool in_step = true; in_step;)
      in_step = co_await linkhost::serve_request(state, host, host, serving);
  }
};

// Reads one frame from a blocking socket; its body.
std::string read_frame(Socket& phone) {
  unsigned char prefix[4];
  asio::read(phone, asio::buffer(prefix));
  std::string body(link_proto::frame_length(prefix), '\0');
  asio::read(phone, asio::buffer(body));
  return body;
}

// A queue of `n` entries for `device`, written as the host writes it.
void fill_queue(std::size_t n, const std::string& device = "drained") {
  const fs::path path = store()->spool_path(device);
  std::string text = linkhost::internal::fresh_head_record();
  std::string body(900, 'q');
  for (std::size_t i = 0; i < n; ++i) {
    link_proto::encode_to(text, SpoolEntry{.msg_id = "m-" + std::to_string(i),
                                           .ts_ms = 1700000000000 + i,
                                           .from = "alice",
                                           .kind = "msg",
                                           .body = body,
                                           .json = std::nullopt});
    text.push_back('\n');
  }
  if (!linkhost::files::replace_file(path, text)) std::abort();
}

void BM_DrainQueue(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path path = store()->spool_path("drained");
  DrainHost host(g_dir->path());
  std::string drain;
  link_proto::append_frame(drain,
                           link_proto::Request{link_proto::request::SpoolDrain{"t", "drained"}});
  double ours = 0, plain = 0;
  std::size_t frames = 0;
  bool plain_first = true;
  for (auto _ : state) {
    // The baseline: the queue file read a block at a time and its bytes written to a socket of
    // the same kind, to a reader on another thread.
    auto run_plain = [&] {
      fill_queue(n);
      plain += seconds_of([&] {
        Socket a(host.io), b(host.io);
        asio::local::connect_pair(a, b);
        std::thread reader([&] {
          std::vector<char> sink(1 << 20);
          error_code ec;
          while (!ec)
            b.read_some(asio::buffer(sink), ec);
        });
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> block(1 << 20);
        for (ssize_t got; fd >= 0 && (got = ::read(fd, block.data(), block.size())) > 0;)
          asio::write(a, asio::buffer(block.data(), static_cast<std::size_t>(got)));
        if (fd >= 0) ::close(fd);
        a.close();
        reader.join();
      });
    };
    double t = 0;
    auto run_ours = [&] {
      fill_queue(n);
      std::size_t delivered = 0;
      t = seconds_of([&] {
        for (;;) {
          asio::write(host.phone, asio::buffer(drain));
          const std::string body = read_frame(host.phone);
          ++frames;
          if (body.size() <= 33) break;  // {"result":"drained","entries":[]}
          delivered += static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')) - 1;
        }
      });
      if (delivered != n) state.SkipWithError("not every entry was delivered");
    };
    if (plain_first) {
      run_plain();
      run_ours();
    } else {
      run_ours();
      run_plain();
    }
    plain_first = !plain_first;
    ours += t;
    state.SetIterationTime(t);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / iterations * 1e3;
  state.counters["speedup"] = ours > 0 ? plain / ours : 0;
  state.counters["per_entry_us"] = ours / iterations / static_cast<double>(n) * 1e6;
  state.counters["frames"] = static_cast<double>(frames) / iterations;
}
BENCHMARK(BM_DrainQueue)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// Drains the queue of `device` through `host` until a batch comes back empty; with `acked`, each
// drain confirms the cursor of the batch before it. The number of entries delivered.
std::size_t drain_all(DrainHost& host, const std::string& device, bool acked) {
  std::size_t delivered = 0;
  std::uint64_t cursor = 0;
  for (;;) {
    link_proto::request::SpoolDrain ask{"t", device};
    if (acked) ask.ack = cursor;
    std::string frame;
    link_proto::append_frame(frame, link_proto::Request{ask});
    asio::write(host.phone, asio::buffer(frame));
    const std::string body = read_frame(host.phone);
    const std::size_t entries =
        static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')) - 1;
    if (entries == 0) break;
    delivered += entries;
    if (acked) cursor = std::stoull(body.substr(body.rfind(':') + 1));
  }
  return delivered;
}

// DrainAckedVsPlain/N: the same queue of N entries drained with acknowledgement (each drain
// confirming the batch before it) and without, in one run, each side first in turn; speedup is the
// drain rate with acknowledgement over the rate without (goal: at least 0.9).
void BM_DrainAckedVsPlain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  DrainHost host(g_dir->path());
  double acked = 0, plain = 0;
  bool plain_first = true;
  for (auto _ : state) {
    auto run_plain = [&] {
      fill_queue(n, "plain-drained");
      std::size_t got = 0;
      plain += seconds_of([&] { got = drain_all(host, "plain-drained", false); });
      if (got != n) state.SkipWithError("not every entry was delivered without acknowledgement");
    };
    double t = 0;
    auto run_acked = [&] {
      fill_queue(n, "acked-drained");
      std::size_t got = 0;
      t = seconds_of([&] { got = drain_all(host, "acked-drained", true); });
      if (got != n) state.SkipWithError("not every entry was delivered with acknowledgement");
    };
    if (plain_first) {
      run_plain();
      run_acked();
    } else {
      run_acked();
      run_plain();
    }
    plain_first = !plain_first;
    acked += t;
    state.SetIterationTime(t);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / iterations * 1e3;
  state.counters["speedup"] = acked > 0 ? plain / acked : 0;
}
BENCHMARK(BM_DrainAckedVsPlain)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  linkhost::files::TestDir dir;  // removed with the spools when main returns
  if (dir.path().empty()) return 1;
  g_dir = &dir;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
