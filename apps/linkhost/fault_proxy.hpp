// A TCP proxy for the tests that sits between phones and the host and cuts connections the way a
// mobile network does: in either direction, inside a frame, between frames, right after a frame
// to the phone (the answer arrived, the phone's next request never leaves), or just before a
// request to the host (the acknowledging drain is lost). It knows the link's framing (a 4-byte
// big-endian length, then the body) so that it can cut at those points; it forwards each whole
// frame as it has it.
//
// Each connection draws a plan when it is accepted: with probability `cut_share` one cut, at
// frame 1 to 3 of its direction, ended with a reset or an orderly close at random. A connection
// whose plan comes after its end is not cut; only cuts made are counted.
//
//   FaultProxy proxy([&] { return Upstream{"127.0.0.1", port}; }, 0.5);
//   Client::tcp(proxy.port());
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "proto/frame.hpp"

namespace linkhost::e2e {

// Where the proxy connects each phone's connection to, asked again for every connection (the
// host's port changes with each start).
struct Upstream {
  std::string address;  // IPv4
  std::uint16_t port = 0;
};

enum class CutKind : std::size_t {
  inside_frame_to_host,   // part of a request forwarded
  before_frame_to_host,   // a later request (the acknowledging drain) not forwarded at all
  inside_frame_to_phone,  // part of an answer forwarded
  after_frame_to_phone,   // an answer forwarded whole, then the connection cut
};
inline constexpr std::size_t cut_kinds = 4;

inline const char* cut_name(CutKind kind) {
  constexpr std::array<const char*, cut_kinds> names = {
      "inside a request", "before a later request", "inside an answer", "right after an answer"};
  return names[static_cast<std::size_t>(kind)];
}

class FaultProxy {
 public:
  // Listens on `listener` when given (a listening socket, perhaps of another network namespace,
  // which the proxy then owns), else on a free loopback port.
  FaultProxy(std::function<Upstream()> upstream, double cut_share, int listener = -1)
      : upstream_(std::move(upstream)),
        cut_share_(cut_share),
        random_(std::random_device{}()),
        listener_(listener) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener_ < 0 ||
          ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener_, 64) != 0)
        return;
    }
    socklen_t size = sizeof address;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    port_ = ntohs(address.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    acceptor_ = std::thread([this] { accept_all(); });
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;
  ~FaultProxy() {
    stopping_ = true;
    if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& pump : pumps_)
      pump.thread.join();
    for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
      if (fd >= 0) ::close(fd);
  }

  // 0 when the proxy could not listen.
  std::uint16_t port() const { return acceptor_.joinable() ? port_ : 0; }

  std::size_t connections() const { return connections_; }
  std::size_t cuts(CutKind kind) const { return cuts_[static_cast<std::size_t>(kind)]; }
  std::size_t cuts() const {
    std::size_t n = 0;
    for (const auto& c : cuts_)
      n += c;
    return n;
  }

 private:
  struct Plan {
    bool cut = false;
    CutKind kind{};
    int frame = 0;       // which frame of its direction, from 1
    bool reset = false;  // a reset rather than an orderly close
    double share = 0;    // of a frame cut inside: how much of it goes through
  };
  struct Pump {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // The bytes one way, and how many whole frames went that way.
  struct Way {
    int from = -1, to = -1;
    bool to_host = false;
    std::string buffer;
    int frames = 0;
  };

  Plan draw() {
    std::lock_guard lock(random_mu_);
    Plan plan;
    plan.cut = std::uniform_real_distribution<double>(0, 1)(random_) < cut_share_;
    plan.kind = static_cast<CutKind>(std::uniform_int_distribution<std::size_t>(0, 3)(random_));
    // A request before which to cut is a later one: the first request of a connection goes on.
    const int first = plan.kind == CutKind::before_frame_to_host ? 2 : 1;
    plan.frame = std::uniform_int_distribution<int>(first, 3)(random_);
    plan.reset = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
    plan.share = std::uniform_real_distribution<double>(0, 1)(random_);
    return plan;
  }

  void accept_all() {
    while (!stopping_) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      if (fds[1].revents) break;
      const int phone = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (phone < 0) continue;
      ++connections_;
      pumps_.remove_if([](Pump& p) {
        if (!p.done) return false;
        p.thread.join();
        return true;
      });
      Pump& pump = pumps_.emplace_back();
      pump.thread = std::thread([this, phone, plan = draw(), &pump] {
        relay(phone, plan);
        pump.done = true;
      });
    }
  }

  static int connect_to(const Upstream& where) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connect through a lossy link retransmits its SYN for a while; a few seconds at most.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    if (where.port == 0 || ::inet_pton(AF_INET, where.address.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static void close_both(int phone, int host, bool reset) {
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(phone, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::setsockopt(host, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(phone);
    ::close(host);
  }

  // Forwards the whole frames in `way`'s buffer, or cuts where the plan says; false once cut or
  // when the other end is gone.
  bool forward(Way& way, const Plan& plan) {
    for (;;) {
      if (way.buffer.size() < 4) return true;
      const std::size_t size = 4 + link_proto::frame_length(way.buffer.data());
      if (way.buffer.size() < size) return true;
      ++way.frames;
      const bool planned_way = way.to_host == (plan.kind == CutKind::inside_frame_to_host ||
                                               plan.kind == CutKind::before_frame_to_host);
      if (plan.cut && planned_way && way.frames == plan.frame) {
        std::size_t through = size;  // after_frame_to_phone
        if (plan.kind == CutKind::before_frame_to_host) through = 0;
        if (plan.kind == CutKind::inside_frame_to_host ||
            plan.kind == CutKind::inside_frame_to_phone)
          through = 1 + static_cast<std::size_t>(plan.share * static_cast<double>(size - 2));
        send_all(way.to, std::string_view(way.buffer).substr(0, through));
        ++cuts_[static_cast<std::size_t>(plan.kind)];
        return false;
      }
      if (!send_all(way.to, std::string_view(way.buffer).substr(0, size))) return false;
      way.buffer.erase(0, size);
    }
  }

  void relay(int phone, const Plan& plan) {
    const int host = connect_to(upstream_());
    if (host < 0) {
      ::close(phone);
      return;
    }
    Way up{phone, host, true, {}, 0};
    Way down{host, phone, false, {}, 0};
    bool reset = false;
    for (bool open = true; open && !stopping_;) {
      pollfd fds[2] = {{phone, POLLIN, 0}, {host, POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      for (Way* way : {&up, &down}) {
        if (!open || !(fds[way == &up ? 0 : 1].revents)) continue;
        char bytes[16 * 1024];
        const ssize_t n = ::recv(way->from, bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // One end went (each whole frame has gone on already): both are closed.
          open = false;
          break;
        }
        way->buffer.append(bytes, static_cast<std::size_t>(n));
        if (!forward(*way, plan)) {
          open = false;
          reset = plan.reset;
        }
      }
    }
    close_both(phone, host, reset);
  }

  std::function<Upstream()> upstream_;
  double cut_share_;
  std::mutex random_mu_;
  std::mt19937 random_;  // guarded by random_mu_
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::array<std::atomic<std::size_t>, cut_kinds> cuts_{};
  std::list<Pump> pumps_;  // only the acceptor thread touches it, then the destructor
  std::thread acceptor_;
};

}  // namespace linkhost::e2e
