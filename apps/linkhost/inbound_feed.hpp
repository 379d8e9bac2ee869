// How messages from the network reach the daemon: JSON lines written to the inbound socket, or
// printed by a long-running inbound command. Each line is handed to the router in order.
//
//   auto acceptor = listen_inbound(host, state_dir / "inbound.sock");
//   co_spawn(ex, accept_inbound(host, **acceptor), ...);
//   co_spawn(strand, supervise_inbound_cmd(host, *split_command("vorn-sim listen mobile-gw")),
//   ...);
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "host.hpp"

namespace linkhost {

// Splits a command line into its words, without a shell: words are separated by white space; a
// word may be quoted with '…' (taken literally) or "…" (where \" and \\ stand for " and \), and
// outside quotes a backslash takes the next character literally. Fails on an unterminated quote
// or an empty command.
[[nodiscard]] Result<std::vector<std::string>> split_command(std::string_view command);

// Binds the inbound socket, owner-only. A leftover socket file of a host that is gone is
// replaced; one that still answers belongs to a running host and is an error.
[[nodiscard]] Result<std::unique_ptr<asio::local::stream_protocol::acceptor>> listen_inbound(
    Host& host, const std::filesystem::path& path);

// Accepts writers on the inbound socket and routes the lines each writes, until the host stops.
asio::awaitable<void> accept_inbound(Host& host, asio::local::stream_protocol::acceptor& acceptor);

// Runs the inbound command (`argv`, no shell), routing the lines it prints; restarts it when it
// ends, after a pause that doubles up to a minute (and starts again at a second once a run lasted
// a minute). On stop its output is closed and the command ended: SIGTERM, a grace period, SIGKILL.
asio::awaitable<void> supervise_inbound_cmd(Host& host, std::vector<std::string> argv);

}  // namespace linkhost
