// The phone listener: accepts phone connections and serves request after request on each.
//
//   auto acceptor = listen_phones(host, "127.0.0.1:7878");
//   co_spawn(ex, accept_phones(host, **acceptor), ...);
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "host.hpp"

namespace linkhost {

// Binds and listens on `address` ("HOST:PORT", port 0 for any free port).
[[nodiscard]] Result<std::unique_ptr<asio::ip::tcp::acceptor>> listen_phones(
    Host& host, const std::string& address);

// "127.0.0.1:7878", "[::1]:7878".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Accepts phones until the host stops; each connection is served on a strand of its own.
asio::awaitable<void> accept_phones(Host& host, asio::ip::tcp::acceptor& acceptor);

}  // namespace linkhost
