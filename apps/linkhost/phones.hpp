// The phone listener: accepts phone connections, at most the host's max_connections at once, and
// serves request after request on each until it is out of step, idle past the idle timeout, or
// closed.
//
//   auto acceptor = listen_phones(host, "127.0.0.1:7878");
//   co_spawn(ex, accept_phones(host, **acceptor), ...);
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "connection.hpp"
#include "host.hpp"

namespace linkhost {

// Binds and listens on `address` ("HOST:PORT", port 0 for any free port). Without TLS
// (host.tls unset) only a loopback address is accepted: the frames would cross the network in
// clear.
[[nodiscard]] Result<std::unique_ptr<asio::ip::tcp::acceptor>> listen_phones(
    Host& host, const std::string& address);

// Binds and listens on `address` ("HOST:PORT", port 0 for any free port).
[[nodiscard]] Result<std::unique_ptr<asio::ip::tcp::acceptor>> bind_acceptor(
    Host& host, const std::string& address);

// "127.0.0.1:7878", "[::1]:7878".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Accepts phones until the host stops; each connection completes its TLS handshake within the
// frame timeout (when the host serves TLS), then is served on the network thread (one
// thread runs host.io, so connections need no strand), with TCP keep-alive. A connection beyond
// max_connections is closed at once and reported on standard error (at most once a second).
asio::awaitable<void> accept_phones(Host& host, asio::ip::tcp::acceptor& acceptor);

}  // namespace linkhost
