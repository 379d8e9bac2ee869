// The link benchmarks of round trips and handshakes: see link_bench.hpp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <unordered_map>

#include "base/process.hpp"
#include "link_bench.hpp"
#include "net/message_stream.hpp"
#include "net/timed_stream.hpp"
#include "net/tls_stream.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"

namespace link_bench {
namespace {

// A single-threaded epoll server that echoes each whole frame it reads: what a ping costs with
// no worker hop and no deadline.
class EpollEcho {
 public:
  // Binds, listens and reads the port back before the thread starts, so a client may connect as
  // soon as the constructor returns: the kernel queues it until the loop accepts.
  EpollEcho() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, which makes the kernel pick a free one; getsockname below finds out
    // which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1024);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(listener_);
    watch(wake_);
    // Started last, because the loop reads the three descriptors without a lock.
    thread_ = std::thread([this] { loop(); });
  }
  // The write makes the eventfd readable, which ends the loop. Only after the join may this thread
  // touch the connection map and close the descriptors the loop was using.
  ~EpollEcho() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, pending] : connections_)
      ::close(fd);
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void watch(int fd) {
    epoll_event event{};
    // Level-triggered: bytes left unread after one read are reported by the next wait, so the loop
    // needs just one read per event.
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void loop() {
    epoll_event events[64];
    char buffer[64 * 1024];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        // Left unread on purpose of the exit: any event here means the destructor is waiting in
        // join.
        if (fd == wake_) return;
        if (fd == listener_) {
          // Accepts until the queue is empty; the listener is non-blocking, so accept4 then
          // returns -1 instead of holding up the other connections.
          for (int c;
               (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            // Without this, a small echo could be held back until earlier bytes are acknowledged,
            // and the baseline would measure that delay.
            const int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Creates the empty buffer for this connection. The map also serves as the list of
            // open connections that the destructor closes.
            connections_[c];
            watch(c);
          }
          continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          // The entry must go with the descriptor: the kernel may give the same number to the next
          // connection, which has to start with an empty buffer.
          connections_.erase(fd);
          continue;
        }
        std::string& pending = connections_[fd];
        pending.append(buffer, static_cast<std::size_t>(got));
        // Counts the bytes of complete frames, each a 4-byte prefix and its payload. With 19 bytes
        // pending and payloads of 10, the first frame ends at 14; the 5 bytes after it hold a
        // prefix but no whole payload, so 14 are echoed and 5 stay for the next read.
        std::size_t whole = 0;
        while (pending.size() - whole >= 4) {
          const std::size_t length = link_proto::frame_length(pending.data() + whole);
          if (pending.size() - whole < 4 + length) break;
          whole += 4 + length;
        }
        for (std::size_t sent = 0; sent < whole;) {
          const ssize_t w = ::write(fd, pending.data() + sent, whole - sent);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
        pending.erase(0, whole);
      }
    }
  }

  int listener_ = -1, epoll_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<int, std::string> connections_;
  std::thread thread_;
};

// A phone's TLS connection run as the host runs its side: OpenSSL straight on the descriptor.
struct TlsPhone {
  // Declared before the TLS stream built on it, so it is destroyed after it. Being on the heap,
  // both streams keep their addresses when a TlsPhone is moved.
  std::unique_ptr<TimedStream<tcp>> lower;
  std::unique_ptr<tls::Stream<TimedStream<tcp>>> tls;
};
// These overloads give PingRun the stream to read and write for each kind of phone, so that one
// ping_loop serves them all.
tcp::socket& stream_of(tcp::socket& socket) {
  return socket;
}
tls::Stream<TimedStream<tcp>>& stream_of(TlsPhone& phone) {
  return *phone.tls;
}

// A browser's link: a WebSocket to /link whose binary messages carry the frames.
using ClientWebSocket = boost::beast::websocket::stream<tcp::socket>;
struct WebPhone {
  // Same arrangement as in TlsPhone: the byte stream is built on the WebSocket and is destroyed
  // first.
  std::unique_ptr<ClientWebSocket> ws;
  std::unique_ptr<MessageStream<ClientWebSocket>> bytes;
};

MessageStream<ClientWebSocket>& stream_of(WebPhone& phone) {
  return *phone.bytes;
}

}  // namespace

// The specializations of phone_socket cannot be in the unnamed namespace, which is why it is
// closed here and opened again below them.
template <>
TlsPhone phone_socket<TlsPhone>(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket = phone_socket<tcp::socket>(io, port);
  TlsPhone phone{std::make_unique<TimedStream<tcp>>(std::move(socket)), nullptr};
  phone.tls = std::make_unique<tls::Stream<TimedStream<tcp>>>(*phone.lower, phone_tls());
  error_code ec;
  phone.tls->async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ec = e; });
  // An io_context that has run out of work stays stopped, and run() would return at once without
  // the handshake. run() returns after the handler has set ec, so capturing it by reference is
  // sound.
  io.restart();
  io.run();
  if (ec) throw boost::system::system_error(ec);
  return phone;
}

template <>
WebPhone phone_socket<WebPhone>(asio::io_context& io, std::uint16_t port) {
  namespace websocket = boost::beast::websocket;
  WebPhone phone{std::make_unique<ClientWebSocket>(io), nullptr};
  phone.ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  phone.ws->next_layer().set_option(tcp::no_delay(true));
  const std::string where = "127.0.0.1:" + std::to_string(port);
  phone.ws->set_option(websocket::stream_base::decorator(
      [where](websocket::request_type& request) { request.set("Origin", "http://" + where); }));
  phone.ws->handshake(where, "/link");
  // Messages are sent as text unless this is set, and the frames are not text.
  phone.ws->binary(true);
  phone.bytes = std::make_unique<MessageStream<ClientWebSocket>>(*phone.ws);
  return phone;
}

namespace {

// Encoded once, on the first call. Being static, the bytes also outlive every asynchronous write
// that refers to them.
const std::string& ping_frame() {
  static const std::string ping =
      link_proto::framed(link_proto::encode(link_proto::Request{link_proto::request::Ping{token}}));
  return ping;
}

// Keeps one ping in flight per connection: the next is sent only when the whole answer to the last
// has been read. The socket is held by reference and must stay in place until the coroutine ends.
template <class Socket>
asio::awaitable<void> ping_loop(Socket& socket, int rounds) {
  // Reused for every answer, so that the client allocates only if one outgrows the capacity.
  std::string answer(64, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(socket, asio::buffer(ping_frame()), use_awaitable);
    unsigned char prefix[4];
    co_await asio::async_read(socket, asio::buffer(prefix), use_awaitable);
    answer.resize(link_proto::frame_length(prefix));
    co_await asio::async_read(socket, asio::buffer(answer), use_awaitable);
  }
}

// CPU time of this process so far, every thread, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  // User plus system time. The servers run on threads of this process, so their share is included.
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Pings through one server from N connections of one client, in blocks, adding up the time and
// CPU they took.
template <class Socket = tcp::socket>
struct PingRun {
  Phones<Socket> phones;
  int rounds;
  double seconds = 0, cpu_us = 0, round_trips = 0;

  // Keeps a block near 2000 round trips whatever the number of connections, with at least 20 each:
  // 1 connection does 2000 rounds, 64 do 31 each (1984 in all). The connections must not be zero.
  PingRun(std::uint16_t port, int connections) : rounds(std::max(20, 2000 / connections)) {
    phones.connect(port, connections);
  }
  // Runs one ping_loop per connection to its end and adds to the totals. Connecting happened in
  // the constructor, so it is never timed. The restart is needed because the previous block left
  // the io_context stopped.
  bool block() {
    std::atomic<int> left{static_cast<int>(phones.sockets.size())};
    const double cpu_before = process_cpu_us();
    const auto start = Clock::now();
    for (auto& socket : phones.sockets)
      asio::co_spawn(phones.io, ping_loop(stream_of(socket), rounds),
                     [&](std::exception_ptr) { --left; });
    phones.io.restart();
    phones.io.run();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu_us += process_cpu_us() - cpu_before;
    round_trips += static_cast<double>(phones.sockets.size()) * rounds;
    return left == 0;
  }
};

// Round trips through the host and through the epoll echo server in alternating blocks of the
// same client, so that both meet the same machine; both ends of the CPU are counted.
void BM_Ping(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // Both servers are declared before the phones, so the phones' connections close before the
  // servers are torn down.
  HostServer host;
  EpollEcho echo;
  PingRun through_host(host.port(), connections), through_echo(echo.port(), connections);
  for (auto _ : state) {
    if (!through_host.block() || !through_echo.block())
      state.SkipWithError("a ping loop did not finish");
  }
  // Rates come from the totals over all blocks, so a slow block weighs by the time it took.
  const double host_rate = through_host.round_trips / through_host.seconds;
  const double echo_rate = through_echo.round_trips / through_echo.seconds;
  state.counters["rt_per_s"] = host_rate;
  state.counters["baseline_rt_per_s"] = echo_rate;
  state.counters["speedup"] = host_rate / echo_rate;
  state.counters["cpu_us_per_rt"] = through_host.cpu_us / through_host.round_trips;
  state.counters["baseline_cpu_us_per_rt"] = through_echo.cpu_us / through_echo.round_trips;
}

// Round trips over TLS against plaintext through the same host code, in alternating blocks of
// the same client.
void BM_TlsPing(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  HostServer plain, secured("vorn-not-installed", true);
  PingRun<TlsPhone> over_tls(secured.port(), connections);
  PingRun<> over_tcp(plain.port(), connections);
  for (auto _ : state) {
    if (!over_tls.block() || !over_tcp.block()) state.SkipWithError("a ping loop did not finish");
  }
  const double tls_rate = over_tls.round_trips / over_tls.seconds;
  const double tcp_rate = over_tcp.round_trips / over_tcp.seconds;
  state.counters["rt_per_s"] = tls_rate;
  state.counters["baseline_rt_per_s"] = tcp_rate;
  // Below 1 when TLS is the slower side: 40000 against 50000 round trips per second gives 0.8.
  state.counters["speedup"] = tls_rate / tcp_rate;
}

// Round trips through the web page's WebSocket (plain HTTP on loopback) against the TLS phone
// listener of the same host, in alternating blocks of the same client.
void BM_WebSocketPing(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // One host serves both sides, the WebSocket on web_port() and TLS on port().
  HostServer host("vorn-not-installed", true);
  PingRun<WebPhone> over_web(host.web_port(), connections);
  PingRun<TlsPhone> over_tls(host.port(), connections);
  for (auto _ : state) {
    if (!over_web.block() || !over_tls.block()) state.SkipWithError("a ping loop did not finish");
  }
  const double web_rate = over_web.round_trips / over_web.seconds;
  const double tls_rate = over_tls.round_trips / over_tls.seconds;
  state.counters["rt_per_s"] = web_rate;
  state.counters["baseline_rt_per_s"] = tls_rate;
  state.counters["speedup"] = web_rate / tls_rate;
}

// Full handshakes one after another (connect, handshake, close) against the host and against
// `openssl s_server` with an Ed25519 certificate, in alternating blocks of the same client.
void BM_Handshakes(benchmark::State& state) {
  files::TestDir dir;
  const auto key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  auto made = spawn({.program = "openssl",
                     .args = {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key,
                              "-out", cert, "-subj", "/CN=bench", "-days", "1"},
                     .in = Stdio::null,
                     .out = Stdio::null,
                     .err = Stdio::null});
  // Stays -1 if openssl could not be spawned, so the one check below covers that as well as a
  // failing exit. The wait also ensures that the key and certificate are written before s_server
  // reads them.
  int status = -1;
  if (made) ::waitpid(made->pid, &status, 0);
  std::uint16_t openssl_port = 0;
  {
    // Binds port zero to learn a free port; the acceptor closes at the end of this block, so that
    // s_server can bind the port itself.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    openssl_port = probe.local_endpoint().port();
  }
  auto server = spawn(
      {.program = "openssl",
       .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(openssl_port), "-cert", cert,
                "-key", key, "-tls1_3", "-num_tickets", "0", "-quiet", "-naccept", "100000"},
       .in = Stdio::pipe,
       .out = Stdio::null,
       .err = Stdio::null});
  if (status != 0 || !server) {
    state.SkipWithError("openssl did not start");
    return;
  }
  HostServer host("vorn-not-installed", true);
  asio::io_context io;
  // Does n handshakes in a row and adds their time to `seconds`, or returns false at the first
  // failure and adds nothing.
  auto shake = [&](std::uint16_t port, int n, double& seconds) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      error_code ec;
      // A new socket each round, destroyed at the end of the round, so the timing includes opening
      // and closing the connection.
      TlsSocket socket(io, phone_tls());
      socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) socket.handshake(asio::ssl::stream_base::client, ec);
      if (ec) return false;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  // Up to 50 tries, 100 ms apart, so about five seconds. Their time is dropped; if s_server never
  // answers, the timed loop reports the failure.
  for (int tries = 0; tries < 50; ++tries) {  // until s_server listens
    double ignored = 0;
    if (shake(openssl_port, 1, ignored)) break;
    std::this_thread::sleep_for(100ms);
  }
  constexpr int block = 200;
  double host_seconds = 0, openssl_seconds = 0;
  int blocks = 0;
  for (auto _ : state) {
    if (!shake(host.port(), block, host_seconds) || !shake(openssl_port, block, openssl_seconds))
      state.SkipWithError("a handshake failed");
    ++blocks;
  }
  ::close(server->in);
  ::kill(server->pid, SIGTERM);
  ::waitpid(server->pid, &status, 0);
  state.counters["handshakes_per_s"] = blocks * block / host_seconds;
  state.counters["baseline_handshakes_per_s"] = blocks * block / openssl_seconds;
  // Both sides did the same number of handshakes, so the ratio of rates is the inverse ratio of
  // times: 2 s for the host and 3 s for openssl give 1.5.
  state.counters["speedup"] = openssl_seconds / host_seconds;
}

// One blocking client's ping round trips, in microseconds, sorted.
std::vector<double> ping_round_trips(std::uint16_t port, int samples) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  std::vector<double> took;
  std::string answer(64, '\0');
  for (int i = 0; i < samples; ++i) {
    // The clock covers the write, the prefix and the full payload, so one sample is a complete
    // round trip.
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(ping_frame()));
    unsigned char prefix[4];
    asio::read(socket, asio::buffer(prefix));
    answer.resize(link_proto::frame_length(prefix));
    asio::read(socket, asio::buffer(answer));
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  return took;
}

// Measures how much pings slow down while sends hang: first on the quiet server, then on the same
// server with its runs of vorn occupied by a script that sleeps.
void BM_PingLatency(benchmark::State& state) {
  constexpr int hanging = 200, samples = 2000;
  files::TestDir dir;
  const auto sleepy = script(dir.path() / "vorn", "exec sleep 60");
  for (auto _ : state) {
    HostServer server(sleepy);
    const auto quiet = ping_round_trips(server.port(), samples);
    // 200 sends: eight runs of the fake vorn sleep, 32 requests wait for one, the rest are
    // refused at once. Pings are timed once every refusal has arrived.
    Phones senders;
    senders.connect(server.port(), hanging);
    const std::string send = link_proto::framed(link_proto::encode(
        link_proto::Request{link_proto::request::Send{token, "bob", "me", "{}", "hello"}}));
    // Taken from the host's own limits, so the count follows them: with 8 runs and 32 waiting, 40
    // of the 200 sends get no early answer and 160 refusals are expected. `hanging` must not be
    // below this number, as the subtraction is unsigned.
    const std::size_t waiting =
        server.host.serving.vorn_runs->max_runs() + server.host.serving.vorn_runs->max_waiting();
    std::size_t refused = 0;
    for (auto& socket : senders.sockets)
      asio::write(socket, asio::buffer(send));
    const auto deadline = Clock::now() + 10s;
    while (refused < senders.sockets.size() - waiting && Clock::now() < deadline) {
      // Counted afresh on each pass: the answers are only peeked at, never read, so a refused
      // socket shows up again every time.
      refused = 0;
      for (auto& socket : senders.sockets)
        refused += socket.available() > 0;
      std::this_thread::sleep_for(10ms);
    }
    if (refused < senders.sockets.size() - waiting) state.SkipWithError("refusals did not arrive");
    const auto busy = ping_round_trips(server.port(), samples);
    state.counters["p50_us"] = percentile(busy, 0.5);
    state.counters["p99_us"] = percentile(busy, 0.99);
    state.counters["p50_quiet_us"] = percentile(quiet, 0.5);
    state.counters["p99_quiet_us"] = percentile(quiet, 0.99);
    // Compares the tails: a p99 of 300 us busy against 100 us quiet gives 3.
    state.counters["p99_slowdown"] = percentile(busy, 0.99) / percentile(quiet, 0.99);
  }
}

}  // namespace

// The iterations are fixed because each is already a whole block on each side, and the totals
// build up across them: 10 iterations with 64 connections make 19840 round trips per side.
BENCHMARK(BM_Ping)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsPing)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketPing)->Arg(1)->Arg(64)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshakes)->Iterations(5)->Unit(benchmark::kMillisecond);
// One iteration, since each would overwrite the counters of the one before.
BENCHMARK(BM_PingLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace link_bench
