// For tests of waits: races a wait against what ends one early in the host, a deadline or the
// peer closing its connection, the way a connection's task does.
//
//   std::optional<Guard> got = co_await interrupted(gate->acquire("d"), Interrupt::peer_close);
#pragma once

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/asio.hpp"

namespace linkhost::wait_test {

enum class Interrupt { deadline, peer_close };

inline std::string name(Interrupt how) {
  return how == Interrupt::deadline ? "Deadline" : "PeerClose";
}

// The wait's result when it came first; nothing when `how` happened first, `after` from now (the
// wait is then cancelled, and this returns only once it has let go).
template <class T>
asio::awaitable<std::optional<T>> interrupted(asio::awaitable<T> wait, Interrupt how,
                                              std::chrono::milliseconds after) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, after);
  if (how == Interrupt::deadline) {
    auto race = std::move(wait) || timer.async_wait(use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }
  // The peer's side closes when the timer fires; ours then reads the end of the stream.
  asio::local::stream_protocol::socket ours(executor);
  auto theirs = std::make_shared<asio::local::stream_protocol::socket>(executor);
  asio::local::connect_pair(ours, *theirs);
  timer.async_wait([theirs](error_code) { theirs->close(); });
  char byte;
  auto race = std::move(wait) || ours.async_read_some(asio::buffer(&byte, 1), use_tuple);
  auto first = co_await std::move(race);
  timer.cancel();
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

template <class T>
asio::awaitable<std::optional<T>> interrupted(asio::awaitable<T> wait, Interrupt how) {
  using namespace std::chrono_literals;
  auto race = interrupted(std::move(wait), how, 20ms);
  co_return co_await std::move(race);
}

}  // namespace linkhost::wait_test
