// The link benchmark of a follow's fan-out: see link_bench.hpp.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <cstring>

#include "link_bench.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"

namespace link_bench {
namespace {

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
      const std::size_t len = link_proto::frame_length(buffer.data() + at);
      if (have - at < 4 + len) break;
      at += 4 + len;
      ++whole;
    }
    frames.fetch_add(whole, std::memory_order_relaxed);
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

// Writes the same digest-delta frame to the connection as fast as it takes it, 64 frames a
// write as the host's follow does when lines queue up, once the connection has sent its request.
asio::awaitable<void> feed_deltas(tcp::socket socket) {
  static const std::string batch = [] {
    const std::string delta = link_proto::framed(link_proto::encode(link_proto::Response{
        link_proto::response::DigestDelta{R"({"seq":1,"from":"bench","text":"tick"})"}}));
    std::string frames;
    for (int i = 0; i < 64; ++i)
      frames += delta;
    return frames;
  }();
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);  // the request
  for (;;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
    if (ec) co_return;
  }
}

using PlainFanOut = PlainServer<feed_deltas>;

// One block of fan-out through a fresh `Server`: deliveries per second to `connections`
// followers over about a second, after a warm-up; 0 when nothing was delivered.
template <class Server>
double fanout_block(int connections) {
  auto server = std::make_unique<Server>();
  Phones phones;
  phones.connect(server->port(), connections);
  const std::string follow = link_proto::framed(
      link_proto::encode(link_proto::Request{link_proto::request::DigestFollow{token, "news"}}));
  std::atomic<std::uint64_t> frames{0};
  for (auto& socket : phones.sockets) {
    asio::write(socket, asio::buffer(follow));
    asio::co_spawn(phones.io, count_frames(socket, frames), asio::detached);
  }
  phones.run();
  // Warm up until every connection is being fed.
  std::this_thread::sleep_for(500ms);
  const auto start_frames = frames.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double delivered = static_cast<double>(frames.load() - start_frames);
  for (auto& socket : phones.sockets) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  server.reset();
  return delivered / seconds;
}

// Fan-out through the host and through the plain server in alternating blocks, so that both meet
// the same machine.
void BM_FanOut(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  double host = 0, plain = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    host += fanout_block<HostServer>(connections);
    plain += fanout_block<PlainFanOut>(connections);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["lines_per_s_per_conn"] = host / n / connections;
  state.counters["deliveries_per_s"] = host / n;
  state.counters["baseline_deliveries_per_s"] = plain / n;
  state.counters["speedup"] = plain > 0 ? host / plain : 0;
}

}  // namespace

BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3);

}  // namespace link_bench
