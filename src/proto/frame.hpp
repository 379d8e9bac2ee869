// Length-prefixed frames on an asynchronous byte stream: a 4-byte big-endian body length, then
// the body, the compact JSON of one record. Generic over the stream (anything Asio's async_read
// and async_write accept) and the record type.
//
//   auto request = co_await read_frame<Request>(socket);     // Result<Request>
//   auto written = co_await write_frame(socket, response);   // Result<void>
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/asio.hpp"
#include "base/pending_bytes.hpp"
#include "proto/json.hpp"
#include "proto/limits.hpp"

namespace link_proto {

using linkhost::use_tuple;

// The body length announced by the frame prefix at `prefix` (frame_prefix_size bytes).
template <class Byte>
requires(sizeof(Byte) == 1) constexpr std::size_t frame_length(const Byte* prefix) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < frame_prefix_size; ++i)
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  return length;
}

// The error a stream operation's code becomes: a clean or abrupt end is "early eof".
inline Error stream_error(const linkhost::error_code& ec) {
  if (ec == asio::error::eof) return Error::unexpected_eof("early eof");
  return Error::io(ec.message());
}

namespace detail {
template <class Stream>
concept Flushable = requires(Stream& s) {
  s.async_flush(use_tuple);
};

// A stream that can read and write what is possible now, without waiting (TimedStream): a frame
// already in the socket is then read, and one the socket buffer takes written, without a trip
// through the event loop.
template <class Stream>
concept TriesFirst = requires(Stream& s, asio::mutable_buffer in, asio::const_buffer out,
                              linkhost::error_code& ec) {
  s.try_read_some(in, ec);
  s.try_write_some(out, ec);
};

// Reads at least one byte into `buffer`: at once when they are there and the stream can, else
// once some arrive.
template <class Stream>
asio::awaitable<std::tuple<linkhost::error_code, std::size_t>> read_some(
    Stream& stream, asio::mutable_buffer buffer) {
  if constexpr (TriesFirst<Stream>) {
    linkhost::error_code ec;
    const std::size_t n = stream.try_read_some(buffer, ec);
    if (ec != asio::error::would_block) co_return std::tuple(ec, n);
  }
  co_return co_await stream.async_read_some(buffer, use_tuple);
}

}  // namespace detail

// The body buffer of a frame being read grows with what has arrived: first to frame_first_chunk
// bytes, then to twice the bytes read while they are fewer than frame_growth_step, then by that
// step, never past the announced length. So a peer that announces a large frame and stalls makes
// the host hold at most frame_growth_step bytes it has not sent.
inline constexpr std::size_t frame_first_chunk = 512;
inline constexpr std::size_t frame_growth_step = 64 * 1024;

// The body buffer's next size once `have` bytes of a `length`-byte body are in.
constexpr std::size_t next_body_size(std::size_t have, std::size_t length) {
  return std::min(length, have + std::clamp(have, frame_first_chunk, frame_growth_step));
}

// A frame this small (every ping and pairing request, most others) is read outside the budget,
// so that a phone is answered however many bytes other peers make the host hold: each connection
// holds at most this much outside it, and connections are capped.
inline constexpr std::size_t unbudgeted_frame = 4096;

// A budget the body buffers of frames being read count against (PendingBytes, shared by every
// connection), and until when a read may wait for it.
struct FrameBudget {
  linkhost::PendingBytes* pending = nullptr;  // none: no budget
  std::chrono::steady_clock::time_point deadline;
};

inline constexpr FrameBudget no_frame_budget{};

// Reads one frame and decodes its body as a Record. The announced length is checked against the
// limit before anything is read or allocated; nothing past the frame is read. The body buffer of a
// frame over unbudgeted_frame counts against `budget` until the frame is whole: a read that would
// pass it waits, and fails with timed_out once the budget's deadline has passed.
template <class Record, class Stream>
asio::awaitable<Result<Record>> read_frame(Stream& stream, const FrameBudget& budget) {
  std::array<unsigned char, frame_prefix_size> prefix{};
  for (std::size_t got = 0; got < prefix.size();) {
    const auto rest = asio::buffer(prefix.data() + got, prefix.size() - got);
    auto [ec, n] = co_await detail::read_some(stream, rest);
    if (ec) co_return fail(stream_error(ec));
    got += n;
  }
  const std::size_t length = frame_length(prefix.data());
  if (length > frame_limit) co_return fail(Error::too_large("frame too large"));
  linkhost::PendingHold hold(length <= unbudgeted_frame ? nullptr : budget.pending);
  std::unique_ptr<char[]> body;
  std::size_t capacity = 0;
  // Invariant: the first `have` bytes of `body` are the body's bytes read so far; `capacity`, its
  // size, is what the hold holds.
  for (std::size_t have = 0; have < length;) {
    if (have == capacity) {
      const std::size_t size = next_body_size(have, length);
      if (!hold.try_grow_to(size)) {
        auto waiting = hold.grow_to(size, budget.deadline);
        if (!co_await std::move(waiting))
          co_return fail(Error{linkhost::ErrorKind::timed_out,
                               "the host holds as many bytes of unfinished messages as it may"});
      }
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (have > 0) std::memcpy(grown.get(), body.get(), have);
      body = std::move(grown);
      capacity = size;
    }
    const auto rest = asio::buffer(body.get() + have, capacity - have);
    auto [ec, n] = co_await detail::read_some(stream, rest);
    if (ec) co_return fail(stream_error(ec));
    have += n;
  }
  co_return decode<Record>(std::string_view(body.get(), length));
}

// The same without a budget.
template <class Record, class Stream>
asio::awaitable<Result<Record>> read_frame(Stream& stream) {
  return read_frame<Record>(stream, no_frame_budget);
}

namespace detail {

// Writes `buffers` whole (what the stream takes at once first, when it can), then flushes when
// the stream buffers.
template <class Stream, class Buffers>
asio::awaitable<Result<void>> write_and_flush(Stream& stream, const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  if constexpr (TriesFirst<Stream>) {
    linkhost::error_code ec;
    rest.consume(stream.try_write_some(buffers, ec));
    if (ec && ec != asio::error::would_block) co_return fail(stream_error(ec));
  }
  if (asio::buffer_size(rest) > 0) {
    auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
    if (ec) co_return fail(stream_error(ec));
  }
  if constexpr (Flushable<Stream>) {
    auto [flush_ec, m] = co_await stream.async_flush(use_tuple);
    if (flush_ec) co_return fail(stream_error(flush_ec));
  }
  co_return Result<void>{};
}

inline std::array<unsigned char, frame_prefix_size> prefix_of(std::size_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

}  // namespace detail

// Writes an already encoded body as one frame: the prefix and the body in one gathered write,
// then a flush when the stream buffers.
template <class Stream>
asio::awaitable<Result<void>> write_body(Stream& stream, std::string_view body) {
  if (body.size() > frame_limit) co_return fail(Error::too_large("frame too large"));
  const auto prefix = detail::prefix_of(body.size());
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix),
                                                     asio::buffer(body.data(), body.size())};
  co_return co_await detail::write_and_flush(stream, buffers);
}

// Appends `record` to `frames` as one whole frame, prefix and body. Returns false, appending
// nothing, when the body would exceed the limit.
template <class Record>
bool append_frame(std::string& frames, const Record& record) {
  const std::size_t start = frames.size();
  frames.append(frame_prefix_size, '\0');
  encode_to(frames, record);
  const std::size_t length = frames.size() - start - frame_prefix_size;
  if (length > frame_limit) {
    frames.resize(start);
    return false;
  }
  const auto prefix = detail::prefix_of(length);
  frames.replace(start, frame_prefix_size, reinterpret_cast<const char*>(prefix.data()),
                 prefix.size());
  return true;
}

// The 4-byte prefix announcing a body of `length` bytes.
inline std::string frame_prefix(std::uint32_t length) {
  const auto prefix = detail::prefix_of(length);
  return std::string(reinterpret_cast<const char*>(prefix.data()), prefix.size());
}

// One whole frame, prefix and body, holding `body` as it is, whatever its length: for a sender
// that checks the limit itself, and for tests that must send any bytes.
inline std::string framed(std::string_view body) {
  return frame_prefix(static_cast<std::uint32_t>(body.size())).append(body);
}

// Writes frames made by append_frame in one write, then a flush when the stream buffers.
template <class Stream>
asio::awaitable<Result<void>> write_frames(Stream& stream, std::string_view frames) {
  co_return co_await detail::write_and_flush(stream, asio::buffer(frames.data(), frames.size()));
}

// Writes whole frames held in separate buffers in one gathered write, then a flush when the
// stream buffers: for frames shared with other writers, which are not copied.
template <class Stream>
asio::awaitable<Result<void>> write_frames(Stream& stream,
                                           const std::vector<asio::const_buffer>& frames) {
  co_return co_await detail::write_and_flush(stream, frames);
}

// Encodes `record` and writes it as one frame. A record whose encoding exceeds the limit fails
// with "frame too large" and writes nothing.
template <class Stream, class Record>
asio::awaitable<Result<void>> write_frame(Stream& stream, const Record& record) {
  const std::string body = encode(record);
  co_return co_await write_body(stream, body);
}

}  // namespace link_proto
