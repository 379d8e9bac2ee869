// What the history store holds in memory once many senders have long logs: 1,000 senders with
// 1,000 logged messages each (1,000,000 rows, written straight to the logs beforehand), then one
// append per sender through the store, which brings that sender's recent ids into memory as the
// first inbound message after a start does. Reports the resident memory the store added
// (held_mib, from /proc/self/status after returning freed memory to the system) and the mean time
// of those first appends (first_append_ms: the log read under the store's lock plus the synced
// write). The logs live in a temporary directory under /tmp, removed at the end.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "history/history.hpp"
#include "proto/json.hpp"
#include "testing/dir.hpp"

namespace {

using link_proto::HistoryEntry;
using linkhost::HistoryStore;

constexpr std::size_t kSenders = 1000;
constexpr std::size_t kPerSender = 1000;

// A message id of the usual form (36 characters), distinct for each sender and number.
std::string id_of(std::size_t sender, std::size_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", sender, n);
  return text;
}

HistoryEntry message(std::size_t sender, std::size_t n) {
  return HistoryEntry{.msg_id = id_of(sender, n),
                      .ts_ms = 1700000000000 + n,
                      .dir = link_proto::Direction::In,
                      .from = "sender-" + std::to_string(sender),
                      .body = "message number " + std::to_string(n) + " with some ordinary text",
                      .json = std::nullopt};
}

// Resident memory of this process in KiB, after handing freed memory back.
double resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

void BM_HistoryMemoryAfterAMillionMessages(benchmark::State& state) {
  const linkhost::files::TestDir dir;
  {
    auto opened = HistoryStore::open(dir.path());
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    std::string text;
    for (std::size_t s = 0; s < kSenders; ++s) {
      text.clear();
      for (std::size_t n = 0; n < kPerSender; ++n) {
        link_proto::encode_to(text, message(s, n));
        text.push_back('\n');
      }
      const auto& endpoint = message(s, 0).from;
      if (!linkhost::files::replace_file((*opened)->log_path(endpoint), text))
        return state.SkipWithError("cannot write the logs");
    }
  }
  for (auto _ : state) {
    const double before = resident_kib();
    auto store = *HistoryStore::open(dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t s = 0; s < kSenders; ++s) {
      const HistoryEntry entry = message(s, kPerSender);
      if (!store->append(entry.from, entry).value_or(false))
        return state.SkipWithError("an append failed");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["held_mib"] = (resident_kib() - before) / 1024;
    state.counters["first_append_ms"] = seconds / kSenders * 1e3;
  }
}

BENCHMARK(BM_HistoryMemoryAfterAMillionMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
