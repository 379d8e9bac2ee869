// A blocking stream socket for tests (TCP to loopback, a Unix socket, or one a test accepted)
// that writes raw bytes and reads frames, lines or bytes, every read bounded by a deadline.
//
//   auto phone = test::Client::tcp(port);
//   phone.write(link_proto::framed(request));
//   std::optional<std::string> body = phone.read_frame();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/patience.hpp"

namespace linkhost::test {

class Client {
 public:
  // Connects to `port` on loopback, or on the IPv4 address `address_text` (of a network
  // namespace the test made); not connected() when that fails.
  static Client tcp(std::uint16_t port, const char* address_text = "127.0.0.1");
  // Connects to `port` on 127.0.0.1 from `source`, an address of the loopback range 127.0.0.0/8
  // (every one of them is this machine), so that a test can be many peers.
  static Client tcp_from(std::uint16_t port, const std::string& source);
  // Connects to the Unix socket at `path`; not connected() when that fails.
  static Client unix_socket(const std::filesystem::path& path);
  // Takes over a connected socket, such as one a test accepted.
  static Client adopt(int fd) { return Client(fd); }

  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  Client& operator=(Client&&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }

  bool write(std::string_view bytes);

  // No more bytes from this side; reading goes on.
  void shutdown_write();

  // The body of the next frame (a 4-byte big-endian length, then the body); nothing when the
  // stream ends or fails first, or no whole frame arrives within `within`.
  std::optional<std::string> read_frame(std::chrono::milliseconds within = patience);

  // The next line, without its line feed; nothing when the stream ends or fails first, or no
  // whole line arrives within `within`.
  std::optional<std::string> read_line(std::chrono::milliseconds within = patience);

  // The next `size` bytes; nothing when the stream ends or fails first, or they do not arrive
  // within `within`.
  std::optional<std::string> read_exactly(std::size_t size,
                                          std::chrono::milliseconds within = patience);

  // Whether the peer ends the stream (an orderly end or a reset) within `within`, with no
  // further byte before the end.
  bool ends_within(std::chrono::milliseconds within = patience);

 private:
  explicit Client(int fd) : fd_(fd) {}

  // Reads until `size` bytes are buffered; false when the stream ends or fails first, or at
  // `deadline`.
  bool fill(std::size_t size, Clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace linkhost::test
