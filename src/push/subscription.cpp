/*
 * Turns untrusted subscription text into checked values and decides whether the address in it may
 * be contacted. parse_subscription checks the JSON, passes the URL to parse_endpoint and decodes
 * the two keys. It does not judge the destination: check_allowed does that, comparing the parsed
 * host and port with the caller's entries and then with the built-in hosts. Hosts are put in lower
 * case on both sides, so plain comparison is enough.
 */
#include "push/subscription.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

namespace linkhost::push {
namespace {

// Write entries in lower case, as they are compared with a lowered host. A leading dot makes an
// entry a suffix; the others must match exactly. The array's size has to grow with the list.
constexpr std::array<std::string_view, 5> known_hosts = {
    "fcm.googleapis.com",                 // Chrome, Edge on Android, Opera, Samsung Internet
    "updates.push.services.mozilla.com",  // Firefox
    "push.services.mozilla.com",
    "web.push.apple.com",   // Safari on macOS and iOS
    ".notify.windows.com",  // Edge on Windows (WNS)
};

// Changes ASCII letters only, whatever the locale, so that two spellings of a host compare equal.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An error about an endpoint that quotes only its scheme and authority: the path and query are
// the subscription's secret and must not reach a log.
Error bad_url(std::string_view url, std::string_view why) {
  const std::size_t authority = url.find("://");
  const std::size_t end =
      url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
  std::string shown(url.substr(0, std::min<std::size_t>(end, 100)));
  if (shown.size() < url.size()) shown += "/...";
  return Error::invalid_data("push endpoint \"" + shown + "\": " + std::string(why));
}

Error bad_member(std::string_view why) {
  return Error::invalid_data("subscription: " + std::string(why));
}

// A key member of "keys": base64url text of `size` bytes.
Result<std::string> key_member(const nlohmann::json& keys, const char* name, std::size_t size) {
  const auto it = keys.find(name);
  if (it == keys.end() || !it->is_string())
    return fail(bad_member(std::string("keys.") + name + " is missing or not a string"));
  auto bytes = from_base64url(it->get_ref<const std::string&>());
  if (!bytes) return fail(bad_member(std::string("keys.") + name + " is not base64url"));
  // parse_subscription copies these bytes into a fixed array, so a longer key would overrun it and
  // a shorter one would leave part of it unset.
  if (bytes->size() != size)
    return fail(bad_member(std::string("keys.") + name + " must hold " + std::to_string(size) +
                           " bytes, not " + std::to_string(bytes->size())));
  return std::move(*bytes);
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url) {
  if (url.size() > max_endpoint_url)
    return fail(bad_url(url, "longer than " + std::to_string(max_endpoint_url) + " bytes"));
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme)
    return fail(bad_url(url, "not an https:// address"));
  // The target is cut straight from the URL, so a space or line break let through here would end
  // up in it.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return fail(bad_url(url, "holds a space, a control character or a non-ASCII byte"));
  if (url.find('#') != std::string_view::npos) return fail(bad_url(url, "has a fragment"));
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  Endpoint out{.url = std::string(url)};
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail(bad_url(url, "names a user"));
  std::string_view host = authority, port;
  // An IPv6 host holds colons itself, so its port is looked for after the "]": "[::1]:8443" gives
  // host "::1" and port "8443". Otherwise the last colon splits the two; a bare "::1" leaves a
  // colon in the host, which the name check below refuses.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(bad_url(url, "an unclosed '['"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail(bad_url(url, "junk after ']'"));
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(bad_url(url, "no host"));
  out.host = lower(host);
  if (!authority.starts_with('[') && !std::ranges::all_of(out.host, name_char))
    return fail(bad_url(url, "the host is not a name or an IPv4 address"));
  // A trailing colon enters here too, so that "h:" is an error and does not quietly mean 443.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    // from_chars stops at the first non-digit, so `end` must be checked as well: "80x" would
    // otherwise pass as 80. A number too big for `value` is reported in `ec`.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
      return fail(bad_url(url, "the port is not a number from 1 to 65535"));
    out.port = static_cast<std::uint16_t>(value);
  }
  const std::string bracketed = authority.starts_with('[') ? "[" + out.host + "]" : out.host;
  out.origin = "https://" + bracketed + (out.port == 443 ? "" : ":" + std::to_string(out.port));
  return out;
}

Result<Subscription> parse_subscription(std::string_view text) {
  if (text.size() > max_subscription_text)
    return fail(Error::too_large("subscription: longer than " +
                                 std::to_string(max_subscription_text) + " bytes"));
  // With exceptions turned off, bad JSON gives a discarded value, which must be tested before
  // anything else.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail(bad_member("not JSON text"));
  if (!json.is_object()) return fail(bad_member("not a JSON object"));
  const auto endpoint = json.find("endpoint");
  if (endpoint == json.end() || !endpoint->is_string())
    return fail(bad_member("\"endpoint\" is missing or not a string"));
  const auto keys = json.find("keys");
  if (keys == json.end() || !keys->is_object())
    return fail(bad_member("\"keys\" is missing or not an object"));
  Subscription out;
  auto where = parse_endpoint(endpoint->get_ref<const std::string&>());
  if (!where) return fail(bad_member(where.error().message));
  out.endpoint = std::move(*where);
  // key_member's errors already start with "subscription: ", so they pass on unchanged, while
  // parse_endpoint's error above is wrapped to gain that prefix.
  auto p256dh = key_member(*keys, "p256dh", out.keys.p256dh.size());
  if (!p256dh) return fail(p256dh.error());
  auto auth = key_member(*keys, "auth", out.keys.auth.size());
  if (!auth) return fail(auth.error());
  std::ranges::copy(*p256dh, out.keys.p256dh.begin());
  std::ranges::copy(*auth, out.keys.auth.begin());
  // The right length does not make a valid key; this refuses bytes that are no curve point before
  // the subscription is stored or used.
  if (!p256::from_public(out.keys.p256dh))
    return fail(bad_member("keys.p256dh is not a point on the P-256 curve"));
  return out;
}

std::span<const std::string_view> known_push_hosts() {
  return known_hosts;
}

Result<HostPort> parse_allow_entry(std::string_view text) {
  const bool bracketed = text.starts_with('[');
  // In brackets the colons belong to the address, so the entry has a port unless it ends with "]".
  // "[::1]" becomes "[::1]:443", "h.example" becomes "h.example:443", and "h.example:8443" stays
  // as it is.
  const bool has_port = bracketed ? !text.ends_with(']') : text.find(':') != std::string_view::npos;
  auto where =
      parse_host_port(has_port ? std::string(text) : std::string(text) + ":443", PortZero::refused);
  if (!where) return fail(where.error());
  where->host = lower(where->host);
  if (where->host.empty() || (!bracketed && !std::ranges::all_of(where->host, name_char)))
    return fail(Error::invalid_data("push allow entry \"" + std::string(text) +
                                    "\": expected HOST or HOST:PORT"));
  return where;
}

Result<void> check_allowed(const Endpoint& endpoint, std::span<const HostPort> allowed) {
  // The caller's entries come first, so they can also open a known host on a port other than 443.
  for (const HostPort& entry : allowed)
    if (entry.host == endpoint.host && entry.port == endpoint.port) return {};
  // The dot in a suffix entry keeps "xnotify.windows.com" out while "a.notify.windows.com"
  // matches; the size test demands something before the dot.
  const bool known = std::ranges::any_of(known_hosts, [&](std::string_view name) {
    return name.starts_with('.')
               ? endpoint.host.size() > name.size() && endpoint.host.ends_with(name)
               : endpoint.host == name;
  });
  if (!known)
    return fail(bad_url(endpoint.url,
                        "not a known push service and not allowed (--push-allow HOST[:PORT])"));
  if (endpoint.port != 443)
    return fail(bad_url(endpoint.url, "push services are reached on port 443 only"));
  return {};
}

}  // namespace linkhost::push
