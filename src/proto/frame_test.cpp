/*
 * Exercises the framing code from end to end: records are encoded, sent as a four-byte length and
 * a body, and read back through in-memory streams or a connected socket pair. The stream doubles
 * decide how many bytes each read hands out and record what was asked or written, so the tests can
 * check buffer growth, write counts and flushes as well as the result. Coroutines are driven to
 * their end on the fixture's io_context, which has to be restarted between runs. Memory budgets
 * are tested with real clocks and short deadlines.
 */
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "base/asio.hpp"

namespace link_proto {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Runs `task` to completion on a fresh io_context and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // An exception in the task is rethrown from the completion handler, so it leaves through
  // io.run() and fails the test instead of ending in an empty `out`.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // Returns only when the context has no work left, so timers a test has started on `io` also fire
  // before this returns. `out` is captured by reference and stays alive that long.
  io.run();
  // A context that ran out of work stays stopped, and a later run() would return at once. The
  // restart lets one test call this helper several times on the same `io`.
  io.restart();
  return std::move(*out);
}

// A read stream that hands out its bytes one at a time, then reports the end.
struct TrickleStream {
  using executor_type = asio::any_io_executor;
  executor_type executor;
  std::string data;
  std::size_t pos = 0;
  std::size_t largest_read = 0;  // the largest buffer a read offered
  std::size_t per_read = 1;      // bytes handed out by one read at most
  // Not owned. Null means that nothing is sampled into most_held.
  const linkhost::PendingBytes* budget = nullptr;
  std::size_t most_held = 0;  // the most the budget held at a read

  executor_type get_executor() { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(linkhost::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          linkhost::error_code ec;
          std::size_t n = 0;
          // Both maxima are sampled before the end-of-data check, so the last read, which only
          // reports eof, still counts. most_held therefore includes what was held after all the
          // data had been handed out.
          largest_read = std::max(largest_read, asio::buffer_size(bufs));
          if (budget) most_held = std::max(most_held, budget->held());
          if (pos >= data.size()) {
            ec = asio::error::eof;
          } else {
            for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
                 ++it) {
              // Only the first non-empty buffer of the sequence is filled, and an empty one must
              // be passed over, or the read would report zero bytes without an error.
              if (it->size() == 0) continue;
              // Three bounds apply: the room offered, the per-read cap and the bytes left. With
              // per_read 4096 and 100 bytes left, a 1000-byte buffer gets 100.
              n = std::min({it->size(), per_read, data.size() - pos});
              std::memcpy(it->data(), data.data() + pos, n);
              pos += n;
              break;
            }
          }
          // The handler is posted, not called here, because an asio operation must not complete
          // inside its initiating function. It also keeps thousands of one-byte reads from nesting
          // on the stack.
          asio::post(executor, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }
};

// A write stream that records what it is given and counts flushes.
struct RecordingStream {
  using executor_type = asio::any_io_executor;
  explicit RecordingStream(executor_type ex) : executor(std::move(ex)) {}
  executor_type executor;
  std::string written;
  int writes = 0;
  int flushes = 0;

  executor_type get_executor() { return executor; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(linkhost::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          // Takes the whole sequence in one go and never writes short, so `writes` counts the
          // calls made by the code under test and not retries for leftover bytes.
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
               ++it) {
            written.append(static_cast<const char*>(it->data()), it->size());
            n += it->size();
          }
          ++writes;
          asio::post(executor,
                     [h = std::move(handler), n]() mutable { h(linkhost::error_code{}, n); });
        },
        token, buffers);
  }

  template <class Token>
  auto async_flush(Token&& token) {
    // Completes with a byte count of zero next to the error code, the same handler signature as
    // the reads and writes.
    return asio::async_initiate<Token, void(linkhost::error_code, std::size_t)>(
        [this](auto handler) {
          ++flushes;
          asio::post(executor, [h = std::move(handler)]() mutable {
            h(linkhost::error_code{}, std::size_t{0});
          });
        },
        token);
  }
};

// A stream that can also read and write without waiting: each try hands over at most a few bytes
// and every other try would block, so that a frame travels partly at once and partly by waiting.
struct TryingStream {
  using executor_type = asio::any_io_executor;
  executor_type executor;
  std::string data;  // what is there to read
  std::size_t pos = 0;
  std::string written;
  int tries = 0;

  executor_type get_executor() { return executor; }

  template <class Buffers>
  std::size_t try_read_some(const Buffers& buffers, linkhost::error_code& ec) {
    // Odd tries hand over up to 3 bytes and even ones would block. Exhausted data also reports
    // would_block, not eof, so the end of the stream is only ever learnt from async_read_some.
    if (++tries % 2 == 0 || pos == data.size()) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(data.data() + pos, std::min<std::size_t>(3, data.size() - pos)));
    pos += n;
    return n;
  }
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, linkhost::error_code& ec) {
    // buffer_copy stops at the smaller side, so a try accepts at most 5 bytes and a longer frame
    // needs further calls. Write tries do not advance `tries`.
    std::string first(5, '\0');
    const std::size_t n = asio::buffer_copy(asio::buffer(first), buffers);
    written.append(first, 0, n);
    ec = {};
    return n;
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(linkhost::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          linkhost::error_code ec;
          std::size_t n = 0;
          if (pos == data.size())
            ec = asio::error::eof;
          else
            n = asio::buffer_copy(bufs, asio::buffer(data.data() + pos, 1));
          pos += n;
          asio::post(executor, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(linkhost::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          std::string all(n, '\0');
          asio::buffer_copy(asio::buffer(all), bufs);
          written += all;
          asio::post(executor, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, buffers);
  }
};

// A ping whose encoding is exactly `size` bytes long.
Request ping_of_size(std::size_t size) {
  // The filler needs no JSON escaping, so each 'x' adds exactly one byte to the encoding of an
  // empty token. If that takes 25 bytes, size 300 gets 275 of them. `size` must not be below the
  // overhead, as the unsigned subtraction would wrap.
  const std::size_t overhead = encode(Request{request::Ping{""}}).size();
  return request::Ping{std::string(size - overhead, 'x')};
}

Result<Request> read_from(asio::io_context& io, std::string bytes) {
  TrickleStream s{io.get_executor(), std::move(bytes)};
  return run(io, read_frame<Request>(s));
}

// Each test gets its own fixture object and so a fresh io_context; within a test, successive runs
// share it.
class FrameTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(FrameTest, FrameDeliveredOneByteAtATimeIsOneRecord) {
  const std::string body = encode(Request{request::Ping{"t"}});
  auto r = read_from(io, framed(body));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Request{request::Ping{"t"}});
}

TEST_F(FrameTest, StreamEndingEarlyIsEarlyEof) {
  const std::string whole = framed(encode(Request{request::Ping{"t"}}));
  // Cuts 0 to 3 end inside the length prefix, 4 ends right after it with no body at all, and 10
  // and size - 1 end inside the body. Even a stream with no bytes counts as an early end, not as a
  // separate clean close.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                          std::size_t{4}, std::size_t{10}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    auto r = read_from(io, whole.substr(0, cut));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::unexpected_eof);
    EXPECT_EQ(r.error().message, "early eof");
  }
}

TEST_F(FrameTest, BodyFaultsAreTheDecodersText) {
  // The frames themselves are well formed, so the fault comes from decoding the body. Columns
  // count from 1: an empty body fails at column 1, and the 17 bytes of the second body put the
  // reader at column 18, just past the closing brace. The third message carries no position.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"result":"pong"})", "missing field `rpc` at line 1 column 18"},
      {R"({"rpc":"ping"})", "missing field `token`"},
  };
  for (const auto& [body, message] : cases) {
    auto r = read_from(io, framed(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST_F(FrameTest, LimitIsInclusiveAndCheckedBeforeTheBody) {
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const std::string at_limit = encode(ping_of_size(frame_limit));
  ASSERT_EQ(at_limit.size(), frame_limit);
  // One frame at the limit, then a prefix over it followed by a small valid frame.
  const std::string next = framed(encode(Request{request::Ping{"after"}}));
  // The oversized prefix has no body behind it. If the reader waited for one or skipped any bytes,
  // it would swallow `next` and the third read would fail.
  const std::string bytes = framed(at_limit) + frame_prefix(frame_limit + 1) + next;
  auto reader = [](Socket& a) -> asio::awaitable<bool> {
    auto first = co_await read_frame<Request>(a);
    auto second = co_await read_frame<Request>(a);
    auto third = co_await read_frame<Request>(a);
    co_return first && first->index() == 1 && !second &&
        second.error().message == "frame too large" &&
        second.error().kind == ErrorKind::too_large && third && token_of(*third) == "after";
  };
  // `bytes` is taken by value so that it lives in the coroutine frame for as long as the write is
  // suspended.
  auto writer = [](Socket& b, std::string bytes) -> asio::awaitable<void> {
    co_await asio::async_write(b, asio::buffer(bytes), asio::use_awaitable);
  };
  // Writer and reader run side by side: the bytes exceed any socket buffer.
  bool ok = false;
  asio::co_spawn(io, writer(b, bytes), asio::detached);
  // `ok` becomes true only if all three reads behave. An exception arrives with a default-made
  // false, so ignoring the pointer still fails the test.
  asio::co_spawn(io, reader(a), [&](std::exception_ptr, bool v) { ok = v; });
  io.run();
  EXPECT_TRUE(ok);
}

TEST_F(FrameTest, BodyBufferFollowsTheBytesThatArrivedNotTheAnnouncedLength) {
  // A peer announces the largest frame, sends a few bytes and ends.
  TrickleStream stalled{io.get_executor(), frame_prefix(frame_limit) + std::string(100, ' ')};
  auto r = run(io, read_frame<Request>(stalled));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "early eof");
  // Had the buffer been sized from the prefix, the first body read would have offered room for
  // frame_limit bytes.
  EXPECT_LE(stalled.largest_read, frame_first_chunk);
  // A whole large frame still arrives whole, its buffer grown on the way.
  const Request big = ping_of_size(100'000);
  TrickleStream whole{io.get_executor(), framed(encode(big))};
  auto got = run(io, read_frame<Request>(whole));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, big);
  // No single read may offer more than the body's own length, or it could take bytes of a
  // following frame.
  EXPECT_LE(whole.largest_read, 100'000u);
}

// A peer that announces the largest frame and sends half of it and a byte makes the host hold
// what it sent and at most one growth step more, never twice what it sent.
TEST_F(FrameTest, BodyBufferGrowsByWhatArrivedNeverDoublingPastIt) {
  linkhost::PendingBytes budget(64 << 20);
  // One byte past half is where doubling would hurt most: a buffer that doubles would jump to the
  // full limit for little more than half of the data.
  const std::size_t sent = frame_limit / 2 + 1;
  TrickleStream half{io.get_executor(), frame_prefix(frame_limit) + std::string(sent, ' ')};
  half.per_read = 4096;
  half.budget = &budget;
  const FrameBudget limited{&budget, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  auto r = run(io, read_frame<Request>(half, limited));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "early eof");
  // The last sample is taken at the read that reports eof, when all `sent` bytes have arrived, so
  // the hold must cover at least those.
  EXPECT_GE(half.most_held, sent);
  EXPECT_LE(half.most_held, sent + frame_growth_step);
  EXPECT_EQ(budget.held(), 0u);  // given back once the read ended
}

// Frames being read count against one budget: a read that would pass it waits for bytes to be
// given back, and gives up at its deadline, holding nothing. A small frame (a ping) is read
// whatever the budget holds.
TEST_F(FrameTest, FrameReadsWaitForTheBudgetUntilTheirDeadline) {
  const Request ping = ping_of_size(30'000);
  const std::string whole = framed(encode(ping));
  const auto now = std::chrono::steady_clock::now();

  linkhost::PendingBytes budget(40'000);
  {
    TrickleStream s{io.get_executor(), whole};
    s.per_read = 10'000;
    // The deadline has already passed when the read starts, which does no harm: 30,000 bytes fit
    // into the free budget of 40,000, so nothing has to wait.
    const FrameBudget ample{&budget, now};
    auto got = run(io, read_frame<Request>(s, ample));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, ping);
    EXPECT_EQ(budget.held(), 0u);
  }
  // Stands for another reader. It is declared after `budget`, whose address it is given, so it is
  // destroyed first.
  linkhost::PendingHold other(&budget);
  ASSERT_TRUE(other.try_grow_to(30'000));
  {
    TrickleStream s{io.get_executor(), whole};
    s.per_read = 10'000;
    // Only 10,000 bytes are free and the frame needs 30,000, so the read must wait, and nobody
    // gives anything back. Afterwards `held` is back at the 30,000 of `other`, showing that the
    // failed read kept nothing.
    const FrameBudget spent{&budget, now + std::chrono::milliseconds(100)};
    auto got = run(io, read_frame<Request>(s, spent));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, linkhost::ErrorKind::timed_out);
    EXPECT_EQ(budget.held(), 30'000u);
  }
  {
    const Request small = ping_of_size(unbudgeted_frame - 100);
    TrickleStream s{io.get_executor(), framed(encode(small))};
    s.per_read = 1000;
    // The argument is the new total, not an addition: `other` goes from 30,000 to 40,000 and the
    // budget is full. The small frame must still be read, although its deadline has passed too.
    ASSERT_TRUE(other.try_grow_to(40'000));
    const FrameBudget spent{&budget, now};
    auto got = run(io, read_frame<Request>(s, spent));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, small);
    EXPECT_EQ(budget.held(), 40'000u);
  }
  {
    // Given back while the read waits: it goes on.
    TrickleStream s{io.get_executor(), whole};
    s.per_read = 10'000;
    // The timer runs on the same context as the read, so run() drives both. After 50 ms `other`
    // lets go of its 40,000 bytes and the waiting read can go on, long before its ten-second
    // deadline.
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    later.async_wait([&](linkhost::error_code) { other.shrink_to(0); });
    const FrameBudget patient{&budget, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    auto got = run(io, read_frame<Request>(s, patient));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, ping);
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST_F(FrameTest, FramesGoPartlyAtOnceAndPartlyByWaitingWhenTheStreamCanTry) {
  const Request ping = ping_of_size(100);
  TryingStream s{io.get_executor(), framed(encode(ping)) + framed(encode(ping)), 0, {}, 0};
  for (int i = 0; i < 2; ++i) {
    auto r = run(io, read_frame<Request>(s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, ping);
  }
  // Both frames have been consumed to the last byte, so a third read finds only the end of the
  // stream.
  EXPECT_FALSE(run(io, read_frame<Request>(s)));
  ASSERT_TRUE(run(io, write_frame(s, ping)));
  EXPECT_EQ(s.written, framed(encode(ping)));
}

TEST_F(FrameTest, TwoFramesInOneChunkAreReadSeparately) {
  const std::string bytes =
      framed(encode(Request{request::Ping{"1"}})) + framed(encode(Request{request::Ping{"2"}}));
  // The stream keeps its position between the two runs, so the second read succeeds only if the
  // first stopped exactly at the end of its own frame.
  TrickleStream s{io.get_executor(), bytes};
  auto first = run(io, read_frame<Request>(s));
  auto second = run(io, read_frame<Request>(s));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(token_of(*first), "1");
  EXPECT_EQ(token_of(*second), "2");
}

TEST_F(FrameTest, WriteSendsBigEndianPrefixBodyAndOneFlush) {
  RecordingStream s(io.get_executor());
  const Request ping = ping_of_size(300);
  auto r = run(io, write_frame(s, ping));
  ASSERT_TRUE(r);
  ASSERT_EQ(s.written.size(), 304u);
  // 300 is 0x012c, sent most significant byte first, and with the body that makes 304 bytes. The
  // explicit length 4 is needed because the literal starts with NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(s.written.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(s.written.substr(4), encode(ping));
  EXPECT_EQ(s.flushes, 1);
}

TEST_F(FrameTest, WriteRefusesABodyOverTheLimitAndWritesNothing) {
  RecordingStream s(io.get_executor());
  EXPECT_TRUE(run(io, write_frame(s, ping_of_size(frame_limit))));
  // The limit applies to the body alone; the four prefix bytes come on top.
  EXPECT_EQ(s.written.size(), frame_limit + 4);
  RecordingStream t(io.get_executor());
  auto r = run(io, write_frame(t, ping_of_size(frame_limit + 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame too large");
  EXPECT_EQ(r.error().kind, ErrorKind::too_large);
  EXPECT_EQ(t.written, "");
  // Checked besides `written`, since a write of zero bytes would leave the text empty but still be
  // counted.
  EXPECT_EQ(t.writes, 0);
}

TEST_F(FrameTest, AppendedFramesAreReadBackOneByOne) {
  std::string frames;
  ASSERT_TRUE(append_frame(frames, Request{request::Ping{"1"}}));
  ASSERT_TRUE(append_frame(frames, Request{request::Ping{"2"}}));
  const std::string before = frames;
  // A refused append must leave the earlier frames untouched, without a stray prefix, so that the
  // buffer can still be added to and sent.
  EXPECT_FALSE(append_frame(frames, ping_of_size(frame_limit + 1)));
  EXPECT_EQ(frames, before);
  ASSERT_TRUE(append_frame(frames, Request{request::Ping{"3"}}));
  RecordingStream out(io.get_executor());
  ASSERT_TRUE(run(io, write_frames(out, frames)));
  // The three frames go out as one write and one flush, not one of each per frame.
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(out.flushes, 1);
  TrickleStream in{io.get_executor(), out.written};
  for (const char* token : {"1", "2", "3"}) {
    auto r = run(io, read_frame<Request>(in));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(token_of(*r), token);
  }
}

TEST_F(FrameTest, ResponsesTravelOverASocketPair) {
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  response::Drained drained;
  for (int i = 0; i < 1000; ++i)
    drained.entries.push_back({std::to_string(i), 1, "bob", "msg", std::string(500, 'b'), {}});
  const Response sent = drained;
  std::optional<Result<Response>> got;
  // Both sides are started before run(), so the reader can drain the socket while the writer waits
  // for room. The write's own result is dropped; a failure there shows up as a failed or unequal
  // read.
  asio::co_spawn(io, write_frame(b, sent), asio::detached);
  asio::co_spawn(io, read_frame<Response>(a),
                 [&](std::exception_ptr, Result<Response> r) { got = std::move(r); });
  io.run();
  // The outer check tells that the read's handler ran, the inner one that the read succeeded.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, sent);
}

}  // namespace
}  // namespace link_proto
