// Cost of the follow channel per subscriber per line, with 1, 10, 100 and 1,000 receivers,
// beside a plain loop that hands the same shared lines to the same number of queues.
//
// Reported as "per_sub_line" (seconds per subscriber per line; the goal is under 100 ns).
//   burst:     64 lines sent at once, every receiver waiting; each wakes once and takes all 64.
//   lockstep:  one line at a time; every line wakes every receiver.
//   threads:   as burst, with the receivers on a context run by another thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "follow/channel.hpp"

namespace {

using namespace linkhost;

const std::string sample_line =
    R"({"id":"4f1c2a9e","from":"alice","ts_ms":1767225600000,"text":"digest entry of ordinary length"})";

// Takes lines until the end, counting them.
asio::awaitable<void> count_lines(broadcast::Receiver rx, std::atomic<std::uint64_t>& taken) {
  for (;;) {
    auto item = co_await rx.receive();
    if (std::holds_alternative<broadcast::Closed>(item)) co_return;
    if (std::holds_alternative<broadcast::Line>(item))
      taken.fetch_add(1, std::memory_order_relaxed);
  }
}

void report(benchmark::State& state, std::int64_t lines_per_iteration) {
  const double deliveries =
      double(state.iterations()) * double(lines_per_iteration) * double(state.range(0));
  state.counters["per_sub_line"] =
      benchmark::Counter(deliveries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void start_receivers(asio::io_context& context, broadcast::Sender& tx, broadcast::Receiver first,
                     std::int64_t receivers, std::atomic<std::uint64_t>& taken) {
  for (std::int64_t i = 0; i < receivers; ++i)
    asio::co_spawn(context, count_lines(i == 0 ? std::move(first) : tx.subscribe(), taken),
                   asio::detached);
}

void channel_on_one_thread(benchmark::State& state, std::int64_t lines_per_round) {
  const auto receivers = state.range(0);
  asio::io_context context;
  auto [tx, first] = broadcast::channel(256);
  std::atomic<std::uint64_t> taken = 0;
  start_receivers(context, tx, std::move(first), receivers, taken);
  context.poll();  // every receiver waits
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i)
      (void)tx.send(sample_line);
    context.poll();
  }
  if (taken != std::uint64_t(state.iterations() * lines_per_round * receivers))
    state.SkipWithError("a receiver missed lines");
  tx = broadcast::Sender();
  context.run();
  report(state, lines_per_round);
}

void BM_ChannelBurst(benchmark::State& state) {
  channel_on_one_thread(state, 64);
}
void BM_ChannelLockstep(benchmark::State& state) {
  channel_on_one_thread(state, 1);
}

void BM_ChannelThreads(benchmark::State& state) {
  constexpr std::int64_t lines_per_round = 64;
  const auto receivers = state.range(0);
  asio::io_context context;
  auto [tx, first] = broadcast::channel(256);
  std::atomic<std::uint64_t> taken = 0;
  start_receivers(context, tx, std::move(first), receivers, taken);
  std::thread runner([&context] { context.run(); });
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i)
      (void)tx.send(sample_line);
    expected += lines_per_round * receivers;
    while (taken.load(std::memory_order_relaxed) < expected)
      std::this_thread::yield();
  }
  tx = broadcast::Sender();
  runner.join();
  report(state, lines_per_round);
}

// The baseline: each line made once and its shared pointer pushed to, then popped from, one
// queue per subscriber.
void BM_PlainFanout(benchmark::State& state) {
  constexpr std::int64_t lines_per_round = 64;
  const auto receivers = state.range(0);
  std::vector<std::deque<broadcast::Line>> queues(receivers);
  std::uint64_t taken = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i) {
      auto line = std::make_shared<const std::string>(sample_line);
      for (auto& q : queues)
        q.push_back(line);
    }
    for (auto& q : queues) {
      while (!q.empty()) {
        benchmark::DoNotOptimize(q.front()->size());
        q.pop_front();
        ++taken;
      }
    }
  }
  benchmark::DoNotOptimize(taken);
  report(state, lines_per_round);
}

BENCHMARK(BM_PlainFanout)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelBurst)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelLockstep)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelThreads)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
