// Delivery latency: see link_bench.hpp.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "link/arrivals.hpp"
#include "link_bench.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/records.hpp"

namespace link_bench {
namespace {

// One phone and one inbound writer, both blocking sockets, for the delivery latency.
struct DeliveryPair {
  int phone = -1;
  int writer = -1;
  // Where the next drain starts: 0 at first, then the cursor of the last batch taken by has_batch.
  std::uint64_t cursor = 0;
  // Bytes read but not yet consumed, since a read may end in the middle of a line or frame.
  std::string phone_buffer, writer_buffer;

  explicit DeliveryPair(const HostServer& server) {
    phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without no-delay the kernel may hold a small frame back while earlier bytes are
    // unacknowledged, and that wait would count as delivery time.
    const int on = 1;
    ::setsockopt(phone, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(phone, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the phone cannot connect");
    writer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const std::string path = server.inbound_socket().string();
    // The zeroed address supplies the terminating null, so the path must be shorter than sun_path.
    std::copy(path.begin(), path.end(), local.sun_path);
    if (::connect(writer, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("the writer cannot connect");
  }
  ~DeliveryPair() {
    ::close(phone);
    ::close(writer);
  }

  // Asks for what lies after `cursor`, which also confirms the batch before it. With `wait` the
  // host may hold the request until a message comes; with nullopt it answers at once, even with an
  // empty batch.
  void send_drain(std::optional<std::uint32_t> wait) {
    link_proto::request::SpoolDrain ask{token, "phone", cursor, wait};
    const std::string frame = link_proto::framed(link_proto::encode(link_proto::Request{ask}));
    (void)!::write(phone, frame.data(), frame.size());
  }
  void send_message() {
    // Static, so that ids keep counting across pairs. has_batch looks for the "latency-" prefix.
    static int n = 0;
    const std::string id = "latency-" + std::to_string(n++);
    std::string line = R"({"headers":[["from","agent"],["json",)";
    link_proto::append_json_string(line, R"({"msg-id":")" + id + R"("})");
    line += R"(]],"body":"a reply from an agent"})";
    line += "\n";
    (void)!::write(writer, line.data(), line.size());
  }
  // Reads what `fd` has into `buffer`; false at its end.
  static bool read_into(int fd, std::string& buffer) {
    // Makes a single blocking read, so callers loop until has_ack or has_batch finds something
    // whole.
    char bytes[8192];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0) return false;
    buffer.append(bytes, static_cast<std::size_t>(n));
    return true;
  }
  bool has_ack() const { return writer_buffer.find('\n') != std::string::npos; }
  // A whole Drained frame with an entry: takes its cursor.
  bool has_batch() {
    if (phone_buffer.size() < 4) return false;
    // The length prefix takes 4 bytes and doesn't count itself: a body of 300 bytes needs 304 in
    // the buffer, and with fewer nothing is consumed.
    const std::size_t size = 4 + link_proto::frame_length(phone_buffer.data());
    if (phone_buffer.size() < size) return false;
    const std::string body = phone_buffer.substr(4, size - 4);
    phone_buffer.erase(0, size);
    // The last match is taken, so a cursor field earlier in the body would not be mistaken for the
    // batch's own. The 9 skipped below are the characters of the key with its quotes and colon;
    // stoull stops at the first non-digit.
    const auto at = body.rfind(R"("cursor":)");
    if (at == std::string::npos || body.find("latency-") == std::string::npos)
      throw std::runtime_error("not a batch with the message: " + body);
    cursor = std::stoull(body.substr(at + 9));
    return true;
  }
  // Waits for both the acknowledgement and the batch, noting when each came; the time from the
  // first to the second in microseconds, 0 when the batch came first.
  double both_arrive() {
    std::optional<Clock::time_point> acked, delivered;
    const auto deadline = Clock::now() + 10s;
    while ((!acked || !delivered) && Clock::now() < deadline) {
      // A side that has already arrived asks for no events, so that further data on it doesn't
      // wake the poll.
      pollfd fds[2] = {{writer, acked ? short(0) : short(POLLIN), 0},
                       {phone, delivered ? short(0) : short(POLLIN), 0}};
      if (::poll(fds, 2, 1000) <= 0) continue;
      // The writer is looked at first, so when one poll reports both, the acknowledgement gets the
      // earlier time and the result is a small positive number.
      if (fds[0].revents && read_into(writer, writer_buffer) && has_ack()) acked = Clock::now();
      if (fds[1].revents && read_into(phone, phone_buffer) && has_batch()) delivered = Clock::now();
    }
    if (!acked || !delivered) throw std::runtime_error("a delivery did not arrive");
    writer_buffer.erase(0, writer_buffer.find('\n') + 1);
    // Acknowledged at 100 us and delivered at 130 gives 30; delivered at 90 gives -10, which
    // becomes 0.
    return std::max(0.0, std::chrono::duration<double, std::micro>(*delivered - *acked).count());
  }
};

// The phone's drain waits at the host when the message comes.
double delivery_to_waiting_drain(HostServer& server, DeliveryPair& pair) {
  pair.send_drain(60);
  const auto deadline = Clock::now() + 5s;
  // Sending before the drain is parked would measure a drain that finds its message already there.
  // After 5 seconds the message is sent anyway.
  while (server.host.state.arrivals->waiting() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20us);
  pair.send_message();
  return pair.both_arrive();
}

// The phone drains the moment the acknowledgement comes: the floor. The batch before is
// confirmed first, as the waiting drain confirms it before the message comes, so that both
// answers cost the same at the host.
double delivery_to_drain_at_ack(DeliveryPair& pair) {
  pair.send_drain(std::nullopt);
  // The empty answer goes into a buffer of its own, leaving phone_buffer for the batch that
  // has_batch will parse. The size test comes first because frame_length needs 4 bytes to read.
  std::string empty;
  while (empty.size() < 4 || empty.size() < 4 + link_proto::frame_length(empty.data()))
    if (!DeliveryPair::read_into(pair.phone, empty)) throw std::runtime_error("no empty batch");
  pair.send_message();
  while (!pair.has_ack())
    if (!DeliveryPair::read_into(pair.writer, pair.writer_buffer))
      throw std::runtime_error("no acknowledgement");
  // The clock starts before the drain is sent, so the floor includes the request's trip to the
  // host as well as the answer's.
  const auto acked = Clock::now();
  pair.writer_buffer.erase(0, pair.writer_buffer.find('\n') + 1);
  pair.send_drain(std::nullopt);
  while (!pair.has_batch())
    if (!DeliveryPair::read_into(pair.phone, pair.phone_buffer))
      throw std::runtime_error("no batch");
  return std::chrono::duration<double, std::micro>(Clock::now() - acked).count();
}

void BM_DeliveryLatency(benchmark::State& state) {
  // Gives 1000 samples a side, so percentile takes the sorted index 499 for p50 and 989 for p99.
  constexpr int blocks = 10, per_block = 100;
  for (auto _ : state) {
    HostServer server;
    (void)server.host.state.spools->register_device("phone");
    // Declared after the server and so destroyed before it: both sockets are closed when the host
    // begins its stop.
    DeliveryPair pair(server);
    std::vector<double> waiting, floor;
    try {
      for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < per_block; ++i)
          waiting.push_back(delivery_to_waiting_drain(server, pair));
        for (int i = 0; i < per_block; ++i)
          floor.push_back(delivery_to_drain_at_ack(pair));
      }
    } catch (const std::exception& e) {
      // A failed or late delivery ends the benchmark with its message and no counters, as the
      // samples would be incomplete.
      state.SkipWithError(e.what());
      return;
    }
    std::sort(waiting.begin(), waiting.end());
    std::sort(floor.begin(), floor.end());
    state.counters["p50_us"] = percentile(waiting, 0.5);
    state.counters["p99_us"] = percentile(waiting, 0.99);
    state.counters["baseline_p50_us"] = percentile(floor, 0.5);
    state.counters["baseline_p99_us"] = percentile(floor, 0.99);
    state.counters["p99_slowdown"] = percentile(waiting, 0.99) / percentile(floor, 0.99);
    // Comparing with exactly 0.0 works because both_arrive clamps negative times to that value.
    state.counters["before_ack"] =
        static_cast<double>(std::count(waiting.begin(), waiting.end(), 0.0));
  }
}

}  // namespace

// One iteration is enough, since the samples are gathered inside it; a second would overwrite the
// counters.
BENCHMARK(BM_DeliveryLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace link_bench
