/*
 * Runs a table of addresses through the parser: accepted ones must give the expected parts and
 * print back as the same text, refused ones must be quoted in the error.
 */
#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace linkhost {
namespace {

TEST(HostPort, ParsesHostAndPortWithOrWithoutPortZero) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> want;  // nothing: refused
    // Rows that leave this out refuse port 0, as "h:0" relies on.
    PortZero zero = PortZero::refused;
  };
  // The refused rows each break one rule: missing brackets, an empty host or port, a port outside
  // the range, or a sign, space or letter beside the digits.
  const Case cases[] = {
      {"127.0.0.1:7878", HostPort{"127.0.0.1", 7878}},
      {"localhost:1", HostPort{"localhost", 1}},
      {"phone-host.lan:65535", HostPort{"phone-host.lan", 65535}},
      {"[::1]:9000", HostPort{"::1", 9000}},
      {"[::1]:0", HostPort{"::1", 0}, PortZero::allowed},
      {"h:0", std::nullopt},
      {"::1:9000", std::nullopt},
      {"[]:9000", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":7878", std::nullopt},
      {"h:65536", std::nullopt, PortZero::allowed},
      {"h:+80", std::nullopt},
      {"h:-80", std::nullopt},
      {"h:80x", std::nullopt},
      {"h: 80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_host_port(c.text, c.zero);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
      // Holds because no accepted row has a port with leading zeros, which would not be printed
      // again.
      EXPECT_EQ(host_port_text(*got), c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(std::string(c.text)), std::string::npos);
    }
  }
  EXPECT_EQ(parse_host_port("h:0", PortZero::refused).error().message,
            "expected HOST:PORT with a port from 1 to 65535, got \"h:0\"");
}

}  // namespace
}  // namespace linkhost
