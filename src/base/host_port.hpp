// "HOST:PORT" as the programs take it on their command lines.
//
//   auto where = parse_host_port("[::1]:7878", PortZero::refused);   // {"::1", 7878}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost {

struct HostPort {
  std::string host;  // a name or an address, an IPv6 address without its brackets
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Whether port 0 ("any free port", for a listener) is accepted.
enum class PortZero { refused, allowed };

// Parses "HOST:PORT"; an IPv6 host is written in brackets ("[::1]:7878"). The port is plain
// decimal digits. The error quotes the text and says what was expected.
[[nodiscard]] Result<HostPort> parse_host_port(std::string_view text, PortZero zero);

// "127.0.0.1:7878", "[::1]:7878".
std::string host_port_text(const HostPort& where);

}  // namespace linkhost
