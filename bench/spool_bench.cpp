// Spool append speed beside the plain file operation it is bounded by, in the same run: append
// to one device and append_all over 16 devices, each interleaved with plain appends that open
// the same files, write one line, sync and close. The spools live in a temporary directory under
// /tmp, removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/test_dir.hpp"
#include "link_proto/json.hpp"
#include "spool/spool.hpp"

namespace {

using link_proto::SpoolEntry;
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
// vs_plain the plain time over ours (1.0 is parity; the goal is at least 0.9).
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
  state.counters["vs_plain"] = t_ours > 0 ? t_plain / t_ours : 0;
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
