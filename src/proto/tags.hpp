// The wire tag values of the Request and Response variants, in declaration order.
#pragma once

#include <array>
#include <string_view>

namespace link_proto::tags {

// Names the message kinds on the wire, with one compile-time array for requests and one for
// responses. Position carries the meaning: moving an entry without the same move in its variant
// would pair a tag with another message kind.
inline constexpr std::array<std::string_view, 11> request = {"pair",
                                                             "ping",
                                                             "list-endpoints",
                                                             "send",
                                                             "digest-snapshot",
                                                             "digest-follow",
                                                             "history-fetch",
                                                             "spool-drain",
                                                             "push-key",
                                                             "push-subscribe",
                                                             "push-unsubscribe"};

// Indexes do not line up with those of request: 5 is "digest-follow" there and "history" here.
// "push-key" is in both, so the tag alone does not tell the direction.
inline constexpr std::array<std::string_view, 12> response = {
    "paired",  "pong",         "endpoints", "send-result", "digest",          "history",
    "drained", "digest-delta", "error",     "push-key",    "push-subscribed", "push-unsubscribed"};

}  // namespace link_proto::tags
