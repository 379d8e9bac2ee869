/*
 * Connects a stream socket by TCP or by Unix path, writes raw bytes to it and reads through one
 * shared buffer. The connecting functions leave the descriptor at -1 when a step fails. The frame,
 * line and byte reads fix one deadline, let fill() receive until enough is buffered, then cut
 * their part off the front. Bytes beyond that part stay for the next read, whichever kind it is.
 */
#include "testing/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proto/frame.hpp"

namespace linkhost::test {

Client Client::tcp(std::uint16_t port, const char* address_text) {
  Client c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 0 for malformed text, so only 1 counts as success. Setting the descriptor to
  // -1 after closing skips the connect below and keeps the destructor from closing it twice.
  if (::inet_pton(AF_INET, address_text, &address.sin_addr) != 1 && c.fd_ >= 0) {
    ::close(c.fd_);
    c.fd_ = -1;
  }
  if (c.fd_ >= 0 &&
      ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(c.fd_);
    c.fd_ = -1;
  }
  return c;
}

Client Client::tcp_from(std::uint16_t port, const std::string& source) {
  Client c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind must come before the connect, as it fixes the address the peer sees; the port stays
  // 0, so the kernel picks a free one.
  if (c.fd_ >= 0 && (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                     ::bind(c.fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                     ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) != 0)) {
    ::close(c.fd_);
    c.fd_ = -1;
  }
  return c;
}

Client Client::unix_socket(const std::filesystem::path& path) {
  Client c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, so that the zeroed array keeps a terminating zero after the path.
  const bool fits = text.size() < sizeof address.sun_path;
  if (fits) std::copy(text.begin(), text.end(), address.sun_path);
  if (c.fd_ >= 0 && (!fits || ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address),
                                        sizeof address) != 0)) {
    ::close(c.fd_);
    c.fd_ = -1;
  }
  return c;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part: if 4 of 10 bytes go, the loop sends the other 6. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> Client::read_frame(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  if (!fill(4, deadline)) return std::nullopt;
  const std::size_t length = link_proto::frame_length(buffer_.data());
  // For a length of 5 this waits for 9 bytes, and the body is bytes 4 to 8. On a timeout nothing
  // is erased, so a later call starts again at the same header.
  if (!fill(4 + length, deadline)) return std::nullopt;
  std::string body = buffer_.substr(4, length);
  buffer_.erase(0, 4 + length);
  return body;
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  // Asking for one byte more than is buffered makes each round receive something new; a line
  // already buffered returns without touching the socket.
  for (std::size_t lf; (lf = buffer_.find('\n')) == std::string::npos;)
    if (!fill(buffer_.size() + 1, deadline)) return std::nullopt;
  const std::size_t lf = buffer_.find('\n');
  std::string line = buffer_.substr(0, lf);
  buffer_.erase(0, lf + 1);
  return line;
}

std::optional<std::string> Client::read_exactly(std::size_t size,
                                                std::chrono::milliseconds within) {
  if (!fill(size, Clock::now() + within)) return std::nullopt;
  std::string bytes = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return bytes;
}

bool Client::ends_within(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (buffer_.empty() && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset, which recv reports as an error, counts as an end just like 0.
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

bool Client::fill(std::size_t size, Clock::time_point deadline) {
  while (buffer_.size() < size) {
    if (fd_ < 0 || Clock::now() >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    // The socket blocks, so recv is called only after poll reports it ready; otherwise it could
    // outlast the deadline. A timeout or an interrupted poll goes back to the checks above.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
    char buf[16 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace linkhost::test
