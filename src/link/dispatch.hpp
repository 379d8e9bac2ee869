// The answering of one unary request (pair, ping, list-endpoints, send, digest-snapshot,
// history-fetch, push-key, push-subscribe, push-unsubscribe) with exactly one response.
//
//   Response r = dispatch(state, request);   // blocking: run it on a worker thread
//   std::string body = dispatch_body(state, request);   // the same answer, encoded for a frame
#pragma once

#include <string>
#include <string_view>

#include "link/credentials.hpp"
#include "link/link_state.hpp"
#include "proto/records.hpp"

namespace linkhost {

// What `token` grants: the state's credentials decide, or without them the shared token alone.
Access authorize(const LinkState& state, std::string_view token);

// Answers one request. Never fails: every failure is an Error response. Blocks while `vorn` runs
// or a log is written. `client` is the asking peer's address, which failed pairings count
// against.
link_proto::Response dispatch(const LinkState& state, const link_proto::Request& request,
                              std::string_view client = {});

// The encoded body of the one frame that answers `request`: what dispatch answers, or an Error
// saying it was too large for a frame. History rows go from the log into the body as they are
// stored when that already is their compact encoding, and a fetch stops reading once its rows
// would not fit in a frame.
std::string dispatch_body(const LinkState& state, const link_proto::Request& request,
                          std::string_view client = {});

}  // namespace linkhost
