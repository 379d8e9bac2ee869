// How messages from the network reach the daemon: JSON lines written to the inbound socket, or
// printed by a long-running inbound command. Each line is handed to the router in order.
//
// The inbound socket answers each non-blank line with one line, in order: {"stored":"<msg_id>"}
// once the message is synced in its sender's history and in the queue of every paired device (or
// was already), or {"refused":"<reason>"} for a line that will not be stored (not a message, too
// large for a frame, a full disk: a writer may send it again later). Acknowledgements a writer
// does not read are dropped past a backlog rather than keeping routing waiting. The inbound
// command cannot be answered: its lines are routed in order, and a line is lost only if the host
// dies before routing it.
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

// Accepts writers on the inbound socket and routes and acknowledges the lines each writes, until
// the host stops; then each connection stops reading, and what was read is still routed and
// acknowledged.
asio::awaitable<void> accept_inbound(Host& host, asio::local::stream_protocol::acceptor& acceptor);

// Runs the inbound command (`argv`, no shell), routing the lines it prints; restarts it when it
// ends, after a pause that doubles up to a minute (and starts again at a second once a run lasted
// a minute). On stop its output is closed and the command ended: SIGTERM, a grace period, SIGKILL.
asio::awaitable<void> supervise_inbound_cmd(Host& host, std::vector<std::string> argv);

}  // namespace linkhost
