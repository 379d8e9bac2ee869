// The host's share of one Web Push: encrypting a message for a subscription (a fresh P-256 key,
// ECDH, HKDF, AES-GCM) and signing a VAPID token.
#include <benchmark/benchmark.h>

#include <chrono>

#include "push/encryption.hpp"
#include "push/message.hpp"
#include "push/vapid.hpp"
#include "testing/dir.hpp"

namespace {

using namespace linkhost;
using namespace linkhost::push;

ClientKeys browser_keys() {
  auto key = p256::generate();
  ClientKeys keys{.p256dh = *p256::public_point(key->get())};
  keys.auth.fill(7);
  return keys;
}

void BM_EncryptMessage(benchmark::State& state) {
  const ClientKeys keys = browser_keys();
  const std::string payload = payload_json(
      {.from = "weather-agent", .body = std::string(100, 'x'), .msg_id = std::string(36, 'a')},
      Content::full);
  for (auto _ : state) {
    auto body = encrypt(payload, keys);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncryptMessage)->Unit(benchmark::kMicrosecond);

void BM_VapidToken(benchmark::State& state) {
  files::TestDir dir;
  const auto key = VapidKey::load_or_create(dir.path());
  for (auto _ : state) {
    auto header = key->authorization("https://fcm.googleapis.com", "mailto:me@example.net",
                                     std::chrono::system_clock::now());
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_VapidToken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
