// The control socket: `control.sock` in the state directory, owner-only, through which the
// subcommands (qr, devices, unpair, rotate-token, status) ask the running daemon. One JSON object
// a line each way: a request {"cmd": ..., "device": ...} and one answer, then the connection
// closes. A peer of any other user is refused (checked by its credentials, SO_PEERCRED).
//
//   auto acceptor = listen_control(host, state / "control.sock");
//   co_spawn(executor, accept_control(host, **acceptor), ...);
//   auto answer = ask_control(state / "control.sock", R"({"cmd":"status"})");   // a subcommand
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace linkhost {

struct Host;
class Credentials;
class DeviceLinks;
class SpoolStore;

inline constexpr std::size_t control_line_limit = 64 * 1024;

// Binds the socket (owner-only), replacing one that no daemon serves any more.
[[nodiscard]] Result<std::unique_ptr<asio::local::stream_protocol::acceptor>> listen_control(
    Host& host, const std::filesystem::path& path);

asio::awaitable<void> accept_control(Host& host, asio::local::stream_protocol::acceptor& acceptor);

// The answer to "devices": {"devices":[{"name", "credential", "paired_ms", "last_seen_ms",
// "connected" (addresses; only when `links` is given), "waiting", "oldest_ms"}, ...]}, each
// device with a credential or a queue, by name. Reads every queue: blocking.
std::string device_listing(const Credentials* credentials, const SpoolStore& spools,
                           const DeviceLinks* links);

// Sends one request line and returns the answer line; nothing when no daemon serves the socket
// (it is missing, or nothing listens on it); an error when it answered nothing within `within`.
[[nodiscard]] Result<std::optional<std::string>> ask_control(
    const std::filesystem::path& path, const std::string& request,
    std::chrono::milliseconds within = std::chrono::seconds(20));

}  // namespace linkhost
