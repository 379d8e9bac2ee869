// Sending one Web Push message (RFC 8030) to one subscription: the payload encrypted for it, a
// VAPID token for the service, an HTTPS POST over a small pool of connections per service, and
// the service's answer as a value: sent, subscription gone, refused, or given up after retries
// (429 and 5xx honour Retry-After, within the message's TTL). Every outcome is counted.
//
//   auto sender = PushSender::create(io.get_executor(), *vapid_key, {.contact = "mailto:me@x"});
//   PushResult r = co_await (*sender)->send(subscription, {.from = "alice", .body = text, .msg_id =
//   id}); if (r.outcome == Outcome::gone) forget(subscription);
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/host_port.hpp"
#include "push/message.hpp"
#include "push/subscription.hpp"
#include "push/vapid.hpp"

namespace linkhost::push {

using namespace std::chrono_literals;

struct SenderOptions {
  std::vector<HostPort> allowed{};                  // hosts allowed besides the known services
  std::optional<std::filesystem::path> extra_ca{};  // a CA trusted besides the system's store
  std::string contact{};                            // "sub" of the VAPID token; may be empty
  Content content = Content::full;
  std::chrono::seconds ttl = 24h;  // how long the service keeps the message, and we retry
  std::chrono::milliseconds connect_timeout = 10s;  // name lookup, then the TCP connect
  std::chrono::milliseconds io_timeout = 10s;       // the TLS handshake, the request, the answer
  std::size_t idle_per_service = 2;                 // idle connections kept per service
  std::chrono::seconds idle_for = 60s;
  std::size_t max_response = 16 * 1024;          // the answer's body is read up to this
  std::chrono::milliseconds first_backoff = 1s;  // doubled after each retry, without Retry-After
  std::chrono::milliseconds max_backoff = 10min;
  int max_attempts = 8;
};

enum class Outcome {
  sent,         // 2xx: the service took it
  gone,         // 404 or 410: the subscription no longer exists; delete it
  refused,      // the endpoint is not an allowed push service; nothing was sent
  rejected,     // another 4xx (400, 401, 403, 413 after a shorter payload)
  gave_up,      // 429 or 5xx until the TTL or the attempts ran out
  unreachable,  // no answer (name lookup, connect, TLS, a deadline) until the attempts ran out
  failed,       // a local fault (encryption, signing)
};
inline constexpr std::size_t outcome_count = 7;

// "sent", "gone", "refused", "rejected", "gave-up", "unreachable", "failed".
std::string_view outcome_name(Outcome outcome);

struct PushResult {
  Outcome outcome = Outcome::failed;
  int status = 0;    // the last HTTP status, 0 when there was none
  int attempts = 0;  // requests made (or tried)
  // What happened, in words, naming the service by its origin only: the endpoint's path is the
  // subscription's secret.
  std::string detail{};
};

struct PushCounts {
  std::array<std::uint64_t, outcome_count> outcomes{};  // indexed by Outcome
  std::uint64_t retries = 0;
  std::uint64_t of(Outcome o) const { return outcomes[static_cast<std::size_t>(o)]; }
};

class PushSender : public std::enable_shared_from_this<PushSender> {
 public:
  // A sender whose connections run on `executor`. Fails when the extra CA cannot be read.
  [[nodiscard]] static Result<std::shared_ptr<PushSender>> create(asio::any_io_executor executor,
                                                                  VapidKey key,
                                                                  SenderOptions options);
  ~PushSender();

  // Sends `message` to `to`, retrying as the service asks, and returns how it ended. Never
  // throws. Run it on the sender's executor (co_spawn it there): its connections live there.
  asio::awaitable<PushResult> send(Subscription to, PushMessage message);

  PushCounts counts() const;
  const SenderOptions& options() const { return options_; }

 private:
  struct Impl;
  PushSender(asio::any_io_executor executor, VapidKey key, SenderOptions options);
  PushResult counted(PushResult result);

  SenderOptions options_;
  std::unique_ptr<Impl> impl_;
  std::array<std::atomic<std::uint64_t>, outcome_count> outcomes_{};
  std::atomic<std::uint64_t> retries_{0};
};

// The wait a Retry-After value asks for: delta seconds, or an HTTP date (IMF-fixdate) after
// `now`; nothing when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace linkhost::push
