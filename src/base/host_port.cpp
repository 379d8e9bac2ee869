/*
 * Splits an address at its last colon, checks the host's brackets and the port's range, and joins
 * the two again with brackets where the host holds a colon.
 */
#include "base/host_port.hpp"

#include <charconv>

namespace linkhost {

Result<HostPort> parse_host_port(std::string_view text, PortZero zero) {
  const unsigned lowest = zero == PortZero::allowed ? 0 : 1;
  const auto bad = [&] {
    return fail(Error::invalid_data("expected HOST:PORT with a port from " +
                                    std::to_string(lowest) + " to 65535, got \"" +
                                    std::string(text) + "\""));
  };
  // The last colon, because an IPv6 host has its own: "::1:9000" splits into "::1" and "9000" and
  // is then refused for lacking brackets.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // "[]" fails the size test and falls to the branch below, which refuses it for its brackets.
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  // from_chars stops at the first character that is no digit, so "80x" leaves `end` short of the
  // text's end.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || port[0] == '+' || ec != std::errc() ||
      end != port.data() + port.size() || value < lowest || value > 65535)
    return bad();
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string host_port_text(const HostPort& where) {
  const bool v6 = where.host.find(':') != std::string::npos;
  return (v6 ? "[" + where.host + "]" : where.host) + ":" + std::to_string(where.port);
}

}  // namespace linkhost
