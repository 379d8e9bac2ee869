// The wire tag values of the Request and Response variants, in declaration order.
#pragma once

#include <array>
#include <string_view>

namespace link_proto::tags {

inline constexpr std::array<std::string_view, 8> request = {
    "pair",          "ping",          "list-endpoints", "send", "digest-snapshot",
    "digest-follow", "history-fetch", "spool-drain"};

inline constexpr std::array<std::string_view, 9> response = {
    "paired",  "pong",    "endpoints",    "send-result", "digest",
    "history", "drained", "digest-delta", "error"};

}  // namespace link_proto::tags
