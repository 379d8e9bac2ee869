#include "net/timed_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "testing/run.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;
using Stream = TimedStream<Local>;
using Clock = std::chrono::steady_clock;

// A timed stream and the plain socket at its other end, on one io_context.
class TimedStreamTest : public ::testing::Test {
 protected:
  TimedStreamTest() {
    Local::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    stream.emplace(std::move(a));
    peer.emplace(std::move(b));
  }

  // Runs `task` to its end (at most 10 s) and returns its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run_within(io, std::move(task), 10s);
  }

  // Reads one byte through the stream: its error.
  asio::awaitable<error_code> read_byte() {
    char c;
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(&c, 1), use_tuple);
    co_return ec;
  }

  // Sends one byte from the peer after `pause`.
  asio::awaitable<void> peer_sends_after(std::chrono::milliseconds pause) {
    asio::steady_timer wait(io, pause);
    co_await wait.async_wait(use_tuple);
    co_await asio::async_write(*peer, asio::buffer("x", 1), use_tuple);
  }

  asio::io_context io;
  std::optional<Stream> stream;
  std::optional<Local::socket> peer;
};

TEST_F(TimedStreamTest, AReadPendingPastItsDeadlineTimesOutAndClosesTheSocket) {
  stream->expires_after(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(run(read_byte()), asio::error::timed_out);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_FALSE(stream->socket().is_open());
}

TEST_F(TimedStreamTest, OperationsDoneInTimeGoOnHoweverLongTheWholeTakes) {
  // Each read gets its byte within its deadline; together they take three deadlines' time.
  auto reads = [&]() -> asio::awaitable<error_code> {
    for (int i = 0; i < 6; ++i) {
      stream->expires_after(150ms);
      asio::co_spawn(io, peer_sends_after(75ms), asio::detached);
      const error_code ec = co_await read_byte();
      if (ec) co_return ec;
    }
    co_return error_code{};
  };
  EXPECT_EQ(run(reads()), error_code{});
  // With no deadline a read waits past the old one.
  stream->expires_never();
  asio::co_spawn(io, peer_sends_after(300ms), asio::detached);
  EXPECT_EQ(run(read_byte()), error_code{});
}

TEST_F(TimedStreamTest, AWriteThePeerDoesNotTakeTimesOut) {
  stream->expires_after(200ms);
  auto write = [&]() -> asio::awaitable<error_code> {
    const std::string lots(8 << 20, 'x');  // more than any socket buffer holds
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(lots), use_tuple);
    co_return ec;
  };
  EXPECT_EQ(run(write()), asio::error::timed_out);
}

TEST_F(TimedStreamTest, AWaitForReadingEndsWithTheFirstByteOrTheDeadline) {
  auto wait = [&]() -> asio::awaitable<error_code> {
    auto [ec] = co_await stream->async_wait(Local::socket::wait_read, use_tuple);
    co_return ec;
  };
  stream->expires_after(300ms);
  asio::co_spawn(io, peer_sends_after(50ms), asio::detached);
  EXPECT_EQ(run(wait()), error_code{});
  EXPECT_EQ(run(read_byte()), error_code{});  // the byte is still there to read
  stream->expires_after(100ms);
  EXPECT_EQ(run(wait()), asio::error::timed_out);
}

TEST_F(TimedStreamTest, AStreamGoneWhileItsTimerWaitsLeavesNothingBehind) {
  stream->expires_after(50ms);
  asio::co_spawn(io, peer_sends_after(10ms), asio::detached);
  EXPECT_EQ(run(read_byte()), error_code{});
  stream.reset();  // the timer still waits for the old deadline
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace linkhost
