// The records that host and phone exchange and that the stores write.
//
//   Request r = request::Ping{.token = "t"};
//   std::string_view t = token_of(r);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace link_proto {

enum class Direction { In, Out };

struct HistoryEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  Direction dir = Direction::In;
  std::string from;
  std::string body;
  std::optional<std::string> json;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct SpoolEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  std::string from;
  std::string kind;
  std::string body;
  std::optional<std::string> json;
  friend bool operator==(const SpoolEntry&, const SpoolEntry&) = default;
};

struct QrPayload {
  std::uint32_t v = 1;
  std::string node;
  std::string endpoint;
  std::string token;
  friend bool operator==(const QrPayload&, const QrPayload&) = default;
};

namespace request {
struct Pair {
  std::string token;
  std::string device;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct Ping {
  std::string token;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct ListEndpoints {
  std::string token;
  friend bool operator==(const ListEndpoints&, const ListEndpoints&) = default;
};
struct Send {
  std::string token;
  std::string target;
  std::string from;
  std::string json_payload;
  std::string body;
  friend bool operator==(const Send&, const Send&) = default;
};
struct DigestSnapshot {
  std::string token;
  std::string endpoint;
  std::optional<std::uint64_t> after;
  friend bool operator==(const DigestSnapshot&, const DigestSnapshot&) = default;
};
struct DigestFollow {
  std::string token;
  std::string endpoint;
  friend bool operator==(const DigestFollow&, const DigestFollow&) = default;
};
struct HistoryFetch {
  std::string token;
  std::string endpoint;
  std::uint32_t limit = 0;
  friend bool operator==(const HistoryFetch&, const HistoryFetch&) = default;
};
struct SpoolDrain {
  std::string token;
  std::string device;
  // The cursor of the last batch the phone has stored: the drain then confirms up to it and
  // commits nothing on write (0 confirms nothing).
  std::optional<std::uint64_t> ack = std::nullopt;
  // Seconds to hold the drain while nothing is pending, until an entry arrives.
  std::optional<std::uint32_t> wait = std::nullopt;
  friend bool operator==(const SpoolDrain&, const SpoolDrain&) = default;
};
// Web Push: the host's public key to subscribe with, and the device's subscriptions.
struct PushKey {
  std::string token;
  friend bool operator==(const PushKey&, const PushKey&) = default;
};
struct PushSubscribe {
  std::string token;
  // The browser's PushSubscription as JSON text: {"endpoint":URL,"keys":{"p256dh":…,"auth":…}}.
  std::string subscription;
  friend bool operator==(const PushSubscribe&, const PushSubscribe&) = default;
};
struct PushUnsubscribe {
  std::string token;
  std::string endpoint;  // the subscription's endpoint URL
  friend bool operator==(const PushUnsubscribe&, const PushUnsubscribe&) = default;
};
}  // namespace request

using Request = std::variant<request::Pair, request::Ping, request::ListEndpoints, request::Send,
                             request::DigestSnapshot, request::DigestFollow, request::HistoryFetch,
                             request::SpoolDrain, request::PushKey, request::PushSubscribe,
                             request::PushUnsubscribe>;

namespace response {
struct Paired {
  std::string endpoint;
  std::string host_version;
  // The device's own credential, for every later request; absent when the phone paired with the
  // host's shared token.
  std::optional<std::string> device_token;
  friend bool operator==(const Paired&, const Paired&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Endpoints {
  std::string json;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};
struct SendResult {
  std::string outcome;
  bool success = false;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};
struct Digest {
  std::string json;
  friend bool operator==(const Digest&, const Digest&) = default;
};
struct History {
  std::vector<HistoryEntry> entries;
  friend bool operator==(const History&, const History&) = default;
};
struct Drained {
  std::vector<SpoolEntry> entries;
  // The end of this batch, to acknowledge with; only in answers to drains that sent `ack`.
  std::optional<std::uint64_t> cursor = std::nullopt;
  friend bool operator==(const Drained&, const Drained&) = default;
};
struct DigestDelta {
  std::string delta;
  friend bool operator==(const DigestDelta&, const DigestDelta&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct PushKey {
  std::string key;  // the VAPID public key in unpadded base64url (applicationServerKey)
  friend bool operator==(const PushKey&, const PushKey&) = default;
};
struct PushSubscribed {
  friend bool operator==(const PushSubscribed&, const PushSubscribed&) = default;
};
struct PushUnsubscribed {
  friend bool operator==(const PushUnsubscribed&, const PushUnsubscribed&) = default;
};
}  // namespace response

using Response =
    std::variant<response::Paired, response::Pong, response::Endpoints, response::SendResult,
                 response::Digest, response::History, response::Drained, response::DigestDelta,
                 response::Error, response::PushKey, response::PushSubscribed,
                 response::PushUnsubscribed>;

// The pairing token every request carries, whatever its variant.
const std::string& token_of(const Request& request);

// The wire tag value of a request or response variant ("digest-follow", "send-result").
std::string_view tag_of(const Request& request);
std::string_view tag_of(const Response& response);

}  // namespace link_proto
