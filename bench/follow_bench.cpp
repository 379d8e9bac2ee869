// Cost of the follow channel per subscriber per line, with 1, 10, 100 and 1,000 receivers,
// beside a plain loop that hands the same shared lines to the same number of queues.
//
// Reported as "per_sub_line" (seconds per subscriber per line, by the benchmark's clock; the goal
// is under 100 ns), "deliveries_per_s" (lines taken by receivers per second of wall-clock time)
// and "cpu_ns_per_delivery" (the process's CPU time, all threads, per line taken).
//   burst:     64 lines sent at once, every receiver waiting; each wakes once and takes all 64.
//   lockstep:  one line at a time; every line wakes every receiver.
//   threads:   as burst, with the receivers on a context run by another thread.
// Fan-out to phones, where each receiver also puts every line's DigestDelta frame into its
// connection's output (a buffer standing in for the socket):
//   frames_shared:        each line is encoded once, as it is sent; receivers copy its frame.
//   frames_per_follower:  each receiver encodes the line itself (how every follower used to).
//   plain_fanout_frames:  the plain loop, each frame made once and copied into each output.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "follow/channel.hpp"
#include "proto/frame.hpp"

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

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall-clock and process CPU time from its making (just before the measured loop) to report().
struct Meter {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = process_cpu_seconds();
};

void report(benchmark::State& state, const Meter& meter, std::int64_t lines_per_iteration) {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - meter.wall).count();
  const double cpu = process_cpu_seconds() - meter.cpu;
  const double deliveries =
      double(state.iterations()) * double(lines_per_iteration) * double(state.range(0));
  state.counters["per_sub_line"] =
      benchmark::Counter(deliveries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (deliveries == 0) return;
  state.counters["deliveries_per_s"] = deliveries / wall;
  state.counters["cpu_ns_per_delivery"] = cpu * 1e9 / deliveries;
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
  const Meter meter;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i)
      (void)tx.send(sample_line);
    context.poll();
  }
  report(state, meter, lines_per_round);
  if (taken != std::uint64_t(state.iterations() * lines_per_round * receivers))
    state.SkipWithError("a receiver missed lines");
  tx = broadcast::Sender();
  context.run();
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
  const Meter meter;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i)
      (void)tx.send(sample_line);
    expected += lines_per_round * receivers;
    while (taken.load(std::memory_order_relaxed) < expected)
      std::this_thread::yield();
  }
  report(state, meter, lines_per_round);
  tx = broadcast::Sender();
  runner.join();
}

// The baseline: each line made once and its shared pointer pushed to, then popped from, one
// queue per subscriber.
void BM_PlainFanout(benchmark::State& state) {
  constexpr std::int64_t lines_per_round = 64;
  const auto receivers = state.range(0);
  std::vector<std::deque<std::shared_ptr<const std::string>>> queues(receivers);
  std::uint64_t taken = 0;
  const Meter meter;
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
  report(state, meter, lines_per_round);
}

// Stands in for the sockets: frames are copied in, as a write copies them into the kernel, and
// dropped every 64 KiB. One for all receivers, so that a thousand receivers do not measure a
// thousand buffers falling out of the cache.
struct Output {
  std::string bytes;
  void put(std::string_view frame) {
    bytes.append(frame);
    if (bytes.size() >= 64 * 1024) bytes.clear();
  }
};

// Takes lines until the end and puts each one's frame into `out`: the shared frame, or one this
// receiver encodes when `encode_here` is set.
asio::awaitable<void> deliver_frames(broadcast::Receiver rx, Output& out, bool encode_here,
                                     std::atomic<std::uint64_t>& taken) {
  std::string frame;
  for (;;) {
    auto item = co_await rx.receive();
    if (std::holds_alternative<broadcast::Closed>(item)) co_return;
    const auto* line = std::get_if<broadcast::Line>(&item);
    if (!line) continue;
    if (encode_here) {
      frame.clear();
      // Lines now travel only as frames: the one text every line of this run carries.
      const link_proto::Response delta = link_proto::response::DigestDelta{sample_line};
      (void)link_proto::append_frame(frame, delta);
      out.put(frame);
    } else {
      out.put((*line)->frame);
    }
    taken.fetch_add(1, std::memory_order_relaxed);
  }
}

void fan_out_frames(benchmark::State& state, bool encode_once) {
  constexpr std::int64_t lines_per_round = 64;
  const auto receivers = state.range(0);
  asio::io_context context;
  auto [tx, first] = broadcast::channel(256);
  std::atomic<std::uint64_t> taken = 0;
  std::vector<Output> outputs(receivers);
  for (std::int64_t i = 0; i < receivers; ++i)
    asio::co_spawn(
        context,
        deliver_frames(i == 0 ? std::move(first) : tx.subscribe(), outputs[i], !encode_once, taken),
        asio::detached);
  context.poll();
  const Meter meter;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i) {
      // Without the encoding at the send, the line travels with no frame, as lines used to.
      if (encode_once)
        (void)tx.send(sample_line);
      else
        (void)tx.send(std::make_shared<const broadcast::FollowLine>());
    }
    context.poll();
  }
  report(state, meter, lines_per_round);
  if (taken != std::uint64_t(state.iterations() * lines_per_round * receivers))
    state.SkipWithError("a receiver missed lines");
  tx = broadcast::Sender();
  context.run();
}

void BM_FramesShared(benchmark::State& state) {
  fan_out_frames(state, true);
}
void BM_FramesPerFollower(benchmark::State& state) {
  fan_out_frames(state, false);
}

// The baseline for the frame fan-out: each line's frame made once and shared through one queue
// per subscriber, then copied into that subscriber's output.
void BM_PlainFanoutFrames(benchmark::State& state) {
  constexpr std::int64_t lines_per_round = 64;
  const auto receivers = state.range(0);
  std::vector<std::deque<std::shared_ptr<const std::string>>> queues(receivers);
  Output output;
  const Meter meter;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < lines_per_round; ++i) {
      auto frame = std::make_shared<std::string>();
      const link_proto::Response delta = link_proto::response::DigestDelta{sample_line};
      (void)link_proto::append_frame(*frame, delta);
      std::shared_ptr<const std::string> shared = std::move(frame);
      for (auto& q : queues)
        q.push_back(shared);
    }
    for (auto& q : queues) {
      while (!q.empty()) {
        output.put(*q.front());
        q.pop_front();
      }
    }
  }
  report(state, meter, lines_per_round);
}

BENCHMARK(BM_PlainFanout)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelBurst)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelLockstep)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ChannelThreads)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainFanoutFrames)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FramesShared)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FramesPerFollower)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
