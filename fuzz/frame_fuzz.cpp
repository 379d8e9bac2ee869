// The frame reader fed a byte stream that arrives in pieces cut at points the input chooses: it
// must read exactly what it reads from the whole stream at once, frame after frame (the same
// requests, the same errors), and never crash or read past what it was given.
//
// Input: one byte n, then n bytes of piece lengths (each 1 to 255), then the stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto/frame.hpp"

namespace {

using linkhost::error_code;

// A read-only stream over `data` whose reads stop at the next cut.
class PieceStream {
 public:
  using executor_type = asio::io_context::executor_type;

  PieceStream(asio::io_context& io, std::string_view data, std::vector<std::size_t> pieces)
      : io_(io), data_(data), pieces_(std::move(pieces)) {}

  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          error_code ec;
          std::size_t n = 0;
          if (pos_ >= data_.size()) {
            ec = asio::error::eof;
          } else {
            const std::size_t piece =
                pieces_.empty() ? data_.size() : pieces_[next_++ % pieces_.size()];
            const std::string_view part = data_.substr(pos_, piece);
            n = asio::buffer_copy(into, asio::buffer(part.data(), part.size()));
            pos_ += n;
          }
          asio::post(io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffers);
  }

 private:
  asio::io_context& io_;
  std::string_view data_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// What reading frames until the first failure gives: each request's encoding, then the error.
std::vector<std::string> read_all(std::string_view data, std::vector<std::size_t> pieces) {
  asio::io_context io;
  PieceStream stream(io, data, std::move(pieces));
  std::vector<std::string> seen;
  auto reader = [&]() -> asio::awaitable<void> {
    // Each frame takes at least its 4-byte prefix: at most this many reads succeed.
    for (std::size_t i = 0; i <= data.size() / 4; ++i) {
      auto request = co_await link_proto::read_frame<link_proto::Request>(stream);
      if (!request) {
        seen.push_back("error: " + request.error().message);
        co_return;
      }
      seen.push_back(link_proto::encode(*request));
    }
  };
  asio::co_spawn(io, reader(), asio::detached);
  io.run();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0], size - 1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 1; i <= n; ++i)
    pieces.push_back(data[i] == 0 ? 1 : data[i]);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  if (read_all(stream, pieces) != read_all(stream, {})) std::abort();
  return 0;
}
