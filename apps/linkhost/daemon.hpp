// The long-running host: loads the identity, opens the stores, shows the pairing payload,
// serves phone connections and routes inbound messages until SIGINT or SIGTERM.
//
//   DaemonOptions options{.state = dir};
//   return run_daemon(options);   // the process's exit status
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/defaults.hpp"
#include "pairing.hpp"

namespace linkhost {

struct DaemonOptions {
  std::filesystem::path state;
  std::string listen{defaults::listen};
  std::string endpoint{defaults::endpoint};
  std::string vorn = "vorn";
  std::optional<std::filesystem::path> inbound_socket;  // default: state / "inbound.sock"
  std::optional<std::string> inbound_cmd;
  std::chrono::milliseconds vorn_timeout = defaults::vorn_timeout;
  std::size_t max_follows = defaults::max_follows;  // endpoints followed at once
  std::size_t follow_buffer = defaults::follow_buffer;  // bytes kept per followed endpoint
  std::size_t max_devices = defaults::max_devices;  // paired devices
  // Runs of vorn at once; four times as many wait in line.
  std::size_t max_vorn_runs = defaults::max_vorn_runs;
  std::chrono::milliseconds frame_timeout = defaults::frame_timeout;
  std::chrono::milliseconds idle_timeout = defaults::idle_timeout;
  std::chrono::milliseconds max_drain_wait = defaults::max_drain_wait;  // a drain's wait at most
  std::size_t max_connections = defaults::max_connections;  // phone connections open at once
  // How long a connection may take to present a valid credential, and how many may be without
  // one at once, in all and from one address.
  std::chrono::milliseconds auth_timeout = defaults::auth_timeout;
  std::size_t max_unauthenticated = defaults::max_unauthenticated;
  std::size_t max_unauthenticated_per_address = defaults::max_unauthenticated_per_address;
  // Bytes held at once in messages not yet whole, across every connection.
  std::size_t max_pending_bytes = defaults::max_pending_bytes;
  bool plaintext = false;  // serve the frames without TLS (a loopback --listen only)
  bool no_qr = false;      // print no QR code and nothing secret on standard output
  QrShown qr_shown = QrShown::automatic;  // which codes a terminal start shows
  std::optional<std::filesystem::path> qr_file;
  std::optional<std::string> web;      // the web listener's HOST:PORT; none: no web listener
  std::optional<std::string> web_url;  // the page's address shown for pairing
  std::optional<std::filesystem::path> web_cert, web_key;  // HTTPS with the user's certificate
  bool web_https = false;                                  // HTTPS also on a loopback --web address
  // Accept pair.token for every request, as phones that know no device credentials need.
  bool shared_token = false;
  std::chrono::seconds pair_code_ttl = std::chrono::minutes(10);  // a pairing code's lifetime
  // How often, at most, the devices' last-seen times are written when they changed.
  std::chrono::seconds last_seen_interval = std::chrono::minutes(1);
  // Web Push: how long a message waits for its device before a push, what a push carries
  // ("full", "sender" or "none"), push hosts allowed besides the known services ("HOST[:PORT]"),
  // a CA trusted for them, the contact named to the services, and a push's time to live.
  std::chrono::milliseconds push_delay = defaults::push_delay;
  std::string push_content = "full";
  std::vector<std::string> push_allow;
  std::optional<std::filesystem::path> push_ca;
  std::string push_contact;
  std::chrono::seconds push_ttl = defaults::push_ttl;
  std::size_t max_pushes = defaults::max_pushes;  // pushes being sent at once
};

// Runs the daemon in the foreground. Returns 0 after a clean stop by signal, non-zero after a
// start-up failure (reported as one line on standard error).
int run_daemon(const DaemonOptions& options);

}  // namespace linkhost
