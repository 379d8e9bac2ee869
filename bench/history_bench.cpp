// History log speed, each beside the plain file operation it is bounded by, in the same run:
// history-fetch of the newest 50 rows (the whole answer body, as dispatch_body makes it) from
// logs of 2 MB and 200 MB against a bare backward read of the same file (64 KiB blocks from the
// end, line feeds found with memrchr, the 50 lines copied out), interleaved so that both see the
// same cache (goal: speedup at least 0.67); and append interleaved with a plain append that opens
// the same file, writes one line, syncs and closes. The logs live in a temporary directory under
// /tmp, removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "history/test_rows.hpp"
#include "link/dispatch.hpp"
#include "link/link_state.hpp"
#include "proto/json.hpp"
#include "testing/dir.hpp"

namespace {

using link_proto::HistoryEntry;
using linkhost::dispatch_body;
using linkhost::HistoryStore;
using linkhost::LinkState;
namespace fs = std::filesystem;

constexpr std::size_t kRows = 50;
constexpr std::size_t kBlock = 64 * 1024;

linkhost::files::TestDir* g_dir = nullptr;

HistoryEntry sample_row(std::uint64_t n) {
  return HistoryEntry{.msg_id = "id-" + std::to_string(n),
                      .ts_ms = 1700000000000 + n,
                      .dir = link_proto::Direction::In,
                      .from = "alice",
                      .body = "message number " + std::to_string(n) +
                              " with some ordinary text to give it a typical length of a chat line",
                      .json = R"({"msg-id":"id-)" + std::to_string(n) + R"("})"};
}

std::shared_ptr<HistoryStore> store() {
  static std::shared_ptr<HistoryStore> s = [] {
    auto opened = HistoryStore::open(g_dir->path());
    return opened ? *opened : nullptr;
  }();
  return s;
}

// The endpoint whose log holds about `mb` megabytes, written once per run.
std::string log_of(std::size_t mb) {
  static std::map<std::size_t, std::string> made;
  const std::string endpoint = "log-" + std::to_string(mb) + "mb";
  if (made.contains(mb)) return endpoint;
  const fs::path path = store()->log_path(endpoint);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string chunk;
  std::uint64_t n = 0;
  for (std::size_t written = 0; written < mb * 1024 * 1024;) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      link_proto::encode_to(chunk, sample_row(n++));
      chunk.push_back('\n');
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    written += chunk.size();
  }
  ::close(fd);
  made[mb] = endpoint;
  return endpoint;
}

// The baseline: the newest 50 lines of the file, read backwards in blocks.
std::size_t plain_backward_read(const fs::path& path) {
  std::vector<std::string> lines;
  std::string buf;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  off_t pos = st.st_size;
  std::string carry;
  bool first = true;
  while (lines.size() < kRows && pos > 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(kBlock, pos));
    buf.resize(want);
    if (::pread(fd, buf.data(), want, pos - static_cast<off_t>(want)) != static_cast<ssize_t>(want))
      break;
    pos -= static_cast<off_t>(want);
    buf += carry;
    std::size_t end = buf.size();
    if (first && end > 0 && buf[end - 1] == '\n') --end;
    first = false;
    while (lines.size() < kRows) {
      const void* lf = ::memrchr(buf.data(), '\n', end);
      if (lf == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      lines.emplace_back(buf.data() + at + 1, end - at - 1);
      end = at;
    }
    carry.assign(buf.data(), end);
  }
  ::close(fd);
  benchmark::DoNotOptimize(lines);
  return lines.size();
}

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& step) {
  const auto t0 = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// history-fetch of 50 rows as a phone gets it, interleaved with the plain backward read of the
// same log. The time reported is the fetch's; plain_us is the plain read's mean and speedup the
// plain read's time over the fetch's.
void BM_HistoryFetch50VsPlain(benchmark::State& state) {
  const std::string endpoint = log_of(static_cast<std::size_t>(state.range(0)));
  const fs::path path = store()->log_path(endpoint);
  LinkState link;
  link.token = "t";
  link.history = store();
  const link_proto::Request fetch = link_proto::request::HistoryFetch{"t", endpoint, kRows};
  const std::string want = link_proto::encode(link_proto::Response{
      link_proto::response::History{*linkhost::test::fetch(*store(), endpoint, kRows)}});
  double ours = 0, plain = 0;
  bool ours_first = true;
  for (auto _ : state) {
    std::string body;
    std::size_t lines = 0;
    auto fetch_step = [&] { body = dispatch_body(link, fetch); };
    auto plain_step = [&] { lines = plain_backward_read(path); };
    double t_ours, t_plain;
    if (ours_first) {
      t_ours = seconds_of(fetch_step);
      t_plain = seconds_of(plain_step);
    } else {
      t_plain = seconds_of(plain_step);
      t_ours = seconds_of(fetch_step);
    }
    ours_first = !ours_first;
    if (body != want || lines != kRows) state.SkipWithError("fetch failed");
    ours += t_ours;
    plain += t_plain;
    state.SetIterationTime(t_ours);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain / n * 1e6;
  state.counters["speedup"] = ours > 0 ? plain / ours : 0;
}
BENCHMARK(BM_HistoryFetch50VsPlain)
    ->Arg(2)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::uint64_t g_next_id = 1'000'000'000;

// Each iteration makes one store append and one plain append (open the same log, write one line,
// sync, close), in alternating order, so that the disk's changing speed weighs on both alike.
// The time reported is the store's; plain_us is the plain append's mean, and speedup the plain
// time over the store's time (1.0 is parity; the goal is at least 0.9).
void BM_AppendVsPlain(benchmark::State& state) {
  const std::string endpoint = "appended";
  const fs::path path = store()->log_path(endpoint);
  // The first append reads the log to learn its ids; keep that out of the timing.
  if (!store()->append(endpoint, sample_row(g_next_id++))) state.SkipWithError("append failed");
  double ours = 0, plain = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const HistoryEntry row = sample_row(g_next_id++);
    const std::string line = link_proto::encode(sample_row(g_next_id++)) + "\n";
    auto store_step = [&] {
      auto r = store()->append(endpoint, row);
      if (!r || !*r) state.SkipWithError("append failed");
    };
    auto plain_step = [&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fsync(fd) != 0)
        state.SkipWithError("write failed");
      ::close(fd);
    };
    double t_ours, t_plain;
    if (ours_first) {
      t_ours = seconds_of(store_step);
      t_plain = seconds_of(plain_step);
    } else {
      t_plain = seconds_of(plain_step);
      t_ours = seconds_of(store_step);
    }
    ours_first = !ours_first;
    ours += t_ours;
    plain += t_plain;
    state.SetIterationTime(t_ours);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain / n * 1e6;
  state.counters["speedup"] = ours > 0 ? plain / ours : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendVsPlain)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  linkhost::files::TestDir dir;  // removed with the logs when main returns
  if (dir.path().empty()) return 1;
  g_dir = &dir;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
