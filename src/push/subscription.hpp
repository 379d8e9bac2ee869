// A browser's push subscription and the check of where it points: only the push services
// browsers use (https, port 443), plus hosts the user allowed, are ever contacted, so that a
// paired phone cannot make the host connect to an address of its choosing.
//
//   auto sub = parse_subscription(json_text);                       // endpoint, keys.p256dh,
//   keys.auth if (auto ok = check_allowed(sub->endpoint, allowed); !ok) refuse(ok.error().message);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/host_port.hpp"
#include "push/encryption.hpp"

namespace linkhost::push {

// An https URL taken apart.
struct Endpoint {
  std::string url{};   // as given
  std::string host{};  // lower case; an IPv6 address without brackets
  std::uint16_t port = 443;
  std::string origin{};  // "https://host" or "https://host:port", as a browser writes it
  std::string target{};  // the path and query, at least "/"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Subscription {
  Endpoint endpoint{};
  ClientKeys keys{};
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// The longest subscription text and endpoint URL taken.
inline constexpr std::size_t max_subscription_text = 8 * 1024;
inline constexpr std::size_t max_endpoint_url = 2 * 1024;

// Parses an "https://HOST[:PORT]/PATH" URL; no user name, no fragment. Kind invalid_data.
[[nodiscard]] Result<Endpoint> parse_endpoint(std::string_view url);

// Parses the JSON text of a browser's PushSubscription ({"endpoint":URL,"keys":{"p256dh":...,
// "auth":...}}, other members ignored): the keys in base64url, p256dh a P-256 point, auth 16
// bytes. Errors start with "subscription: " and say which member is wrong.
[[nodiscard]] Result<Subscription> parse_subscription(std::string_view text);

// The push services browsers subscribe with: exact host names, and suffixes (".notify.windows.com"
// stands for any host below it).
std::span<const std::string_view> known_push_hosts();

// Parses an allow entry "HOST" or "HOST:PORT" (port 443 when left out; an IPv6 host in brackets).
[[nodiscard]] Result<HostPort> parse_allow_entry(std::string_view text);

// Whether `endpoint` may be contacted: a known push service on port 443, or exactly a host and
// port of `allowed`. The error says why not.
[[nodiscard]] Result<void> check_allowed(const Endpoint& endpoint,
                                         std::span<const HostPort> allowed);

}  // namespace linkhost::push
