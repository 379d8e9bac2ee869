// The answering of one unary request (pair, ping, list-endpoints, send, digest-snapshot,
// history-fetch) with exactly one response.
//
//   Response r = dispatch(state, request);   // blocking: run it on a worker thread
#pragma once

#include "link/link_state.hpp"
#include "link_proto/records.hpp"

namespace linkhost {

// Answers one request. Never fails: every failure is an Error response. Blocks while `vorn` runs
// or a log is written.
link_proto::Response dispatch(const LinkState& state, const link_proto::Request& request);

}  // namespace linkhost
