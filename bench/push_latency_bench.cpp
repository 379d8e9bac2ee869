// Push latency: from the inbound acknowledgement of a message to the push service's receipt of
// the push it makes, p50 and p99. The daemon runs as it ships (a child process, --push-delay 0,
// so that a message no drain takes pushes at once) with one paired phone subscribed to the fake
// push service of the tests (src/push/fake_push_service.py: HTTPS on loopback with a CA of its
// own, allowed with --push-allow and --push-ca), which notes the moment each request arrived on
// the same monotonic clock. Messages go one at a time, each from a sender of its own, the next
// once the service has the push before it. A push that arrives before its writer has read the
// acknowledgement counts as 0.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "push/subscription.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "testing/dir.hpp"

namespace {

using namespace linkhost;
using namespace link_proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::optional<Response> ask(test::Client& c, const Request& request) {
  if (!c.write(framed(encode(request)))) return std::nullopt;
  auto body = c.read_frame();
  if (!body) return std::nullopt;
  auto decoded = decode<Response>(*body);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The moments (seconds on the monotonic clock) the service noted, in order of arrival; each poll
// reads what was logged since the last.
struct Receipts {
  std::filesystem::path log;
  std::size_t read = 0;  // bytes of whole lines taken
  std::vector<double> at;

  void poll() {
    const std::string text = files::read_file(log).value_or("");
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= read) return;
    for (const auto& line : test::lines_of(std::string_view(text).substr(read, end + 1 - read))) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("received_at"))
        at.push_back(entry["received_at"].get<double>());
    }
    read = end + 1;
  }
};

double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void BM_PushLatency(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  files::TestDir dir;
  const auto log = dir.path() / "pushes.jsonl";
  test::Running service("/usr/bin/python3", {LINKHOST_SOURCE_DIR "/src/push/fake_push_service.py",
                                             "--dir", dir.path().string(), "--log", log.string()});
  const auto started = service.next_line();
  const json keys = json::parse(started.value_or(""), nullptr, false);
  if (!keys.is_object()) return state.SkipWithError("the fake push service did not start");
  const std::string origin = "https://localhost:" + std::to_string(keys["port"].get<int>());

  const auto state_dir = dir.path() / "state", qr_file = dir.path() / "qr.txt";
  test::Running host(
      LINKHOST_PROGRAM,
      {"--state", state_dir.string(), "--listen", "127.0.0.1:0", "--plaintext", "--no-qr",
       "--qr-file", qr_file.string(), "--vorn", "/bin/false", "--push-delay", "0", "--push-allow",
       "localhost:" + std::to_string(keys["port"].get<int>()), "--push-ca",
       (dir.path() / "ca.pem").string(), "--push-contact", "mailto:bench@example.net"});
  constexpr std::string_view listening = "listening on 127.0.0.1:";
  if (!host.wait_for([&](const std::string&, const std::string& err) {
        const auto at = err.find(listening);
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
      }))
    return state.SkipWithError("linkhost did not start");
  const std::string err = host.err();
  const auto port =
      static_cast<std::uint16_t>(std::stoul(err.substr(err.find(listening) + listening.size())));
  const std::string payload = files::read_file(qr_file).value_or("");
  auto qr = decode<QrPayload>(payload.substr(0, payload.find('\n')));
  if (!qr) return state.SkipWithError("no pairing payload");
  auto phone = test::Client::tcp(port);
  auto paired = ask(phone, request::Pair{qr->token, "bench-phone"});
  const auto* ok = paired ? std::get_if<response::Paired>(&*paired) : nullptr;
  if (!ok || !ok->device_token) return state.SkipWithError("pairing failed");
  const std::string subscription =
      json{{"endpoint", origin + "/push/ok/1"},
           {"keys", {{"p256dh", keys["p256dh"]}, {"auth", keys["auth"]}}}}
          .dump();
  auto subscribed = ask(phone, request::PushSubscribe{*ok->device_token, subscription});
  if (!subscribed || !std::holds_alternative<response::PushSubscribed>(*subscribed))
    return state.SkipWithError("subscribing failed");

  auto inbound = test::Client::unix_socket(state_dir / "inbound.sock");
  std::vector<double> latencies_ms;
  Receipts receipts{.log = log, .read = 0, .at = {}};
  std::size_t sent = 0;
  for (auto _ : state) {
    const std::string line = R"({"headers":[["from","sender-)" + std::to_string(sent) +
                             R"("]],"body":"a message for the phone"})"
                             "\n";
    if (!inbound.write(line)) return state.SkipWithError("the inbound socket failed");
    const auto ack = inbound.read_line();
    const double acknowledged = seconds_now();
    if (!ack || !ack->starts_with(R"({"stored":")"))
      return state.SkipWithError("the message was not acknowledged");
    ++sent;
    const auto give_up = Clock::now() + 10s;
    while ((receipts.poll(), receipts.at.size() < sent) && Clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    if (receipts.at.size() < sent) return state.SkipWithError("a push did not arrive within 10 s");
    latencies_ms.push_back(std::max(0.0, (receipts.at[sent - 1] - acknowledged) * 1000));
  }
  std::ranges::sort(latencies_ms);
  const auto percentile = [&](double p) {
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["max_ms"] = latencies_ms.back();
}
BENCHMARK(BM_PushLatency)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
