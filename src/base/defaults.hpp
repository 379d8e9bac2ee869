// What the host uses unless it is told otherwise: its name in the network, its version, and the
// default of every wait and cap that a flag can change. One place, so that the flags' help, the
// daemon and the modules cannot drift apart.
//
//   ProcessRunner runner(options.vorn, defaults::vorn_timeout);
//   if (sub.endpoint == defaults::endpoint) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#ifndef LINKHOST_VERSION
#error "LINKHOST_VERSION comes from the project's version in CMake (linkhost_base sets it)"
#endif

namespace linkhost::defaults {

// The version reported to a phone on pairing and by --version.
inline constexpr std::string_view host_version = LINKHOST_VERSION;

// The host's endpoint name in the network.
inline constexpr std::string_view endpoint = "mobile-gw";
// Where phones connect.
inline constexpr std::string_view listen = "127.0.0.1:7878";

// How long one run of the network tool may take.
inline constexpr std::chrono::milliseconds vorn_timeout = std::chrono::seconds(30);
// How long one frame may take to arrive or to be written.
inline constexpr std::chrono::milliseconds frame_timeout = std::chrono::seconds(30);
// How long a phone connection may stay silent between requests.
inline constexpr std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
// How long a drain may wait for an arrival at most.
inline constexpr std::chrono::milliseconds max_drain_wait = std::chrono::seconds(300);

// Paired devices at most.
inline constexpr std::size_t max_devices = 64;
// Endpoints followed at once, one child each.
inline constexpr std::size_t max_follows = 64;
// Runs of the network tool at once for phone requests.
inline constexpr std::size_t max_vorn_runs = 8;
// Phone connections open at once.
inline constexpr std::size_t max_connections = 1024;
// How long a connection may take to present a valid credential.
inline constexpr std::chrono::milliseconds auth_timeout = std::chrono::seconds(10);
// Connections without a valid credential yet, at once; and from one address.
inline constexpr std::size_t max_unauthenticated = 64;
inline constexpr std::size_t max_unauthenticated_per_address = 8;
// Bytes of frames each followed endpoint's channel keeps for followers that fall behind.
inline constexpr std::size_t follow_buffer = 8 * 1024 * 1024;
// Bytes held at once in request frames, WebSocket messages and inbound lines not yet whole.
inline constexpr std::size_t max_pending_bytes = 64 * 1024 * 1024;

// How long a message may wait for its device before a push tells the phone of it.
inline constexpr std::chrono::milliseconds push_delay = std::chrono::seconds(10);
// How long a push service keeps a push for a phone that is off, and how long one is retried.
inline constexpr std::chrono::seconds push_ttl = std::chrono::hours(24);
// Pushes being sent at once (retries included); a push beyond is dropped and counted.
inline constexpr std::size_t max_pushes = 256;

}  // namespace linkhost::defaults
