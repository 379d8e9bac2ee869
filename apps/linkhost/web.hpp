// The web listener: serves the page embedded from web/ over HTTP/1.1 and, at GET /link, a
// WebSocket whose binary messages carry the link's byte stream, served by serve_request like a
// phone connection (token check, limits, deadlines, follows, drains). It shares the phone
// listener's connection cap, frame timeout and idle timeout.
//
//   auto acceptor = listen_web(host, "127.0.0.1:7879");
//   co_spawn(ex, accept_web(host, **acceptor), ...);
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "host.hpp"

namespace linkhost {

// Request headers may take this many bytes; a request with a body is refused.
inline constexpr std::size_t web_header_limit = 8192;

using WebRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using WebResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Binds and listens on `address` ("HOST:PORT"). Plain HTTP is served on loopback addresses only.
[[nodiscard]] Result<std::unique_ptr<asio::ip::tcp::acceptor>> listen_web(
    Host& host, const std::string& address);

// Accepts browser connections until the host stops.
asio::awaitable<void> accept_web(Host& host, asio::ip::tcp::acceptor& acceptor);

// The answer to a request that is not a WebSocket upgrade: a file of the page (GET or HEAD, 304
// when If-None-Match names its ETag), else 404 or 405.
WebResponse answer_page(const WebRequest& request);

// Whether a WebSocket upgrade comes from the page itself: its Origin is the origin of the
// address it was sent to (`scheme` "http" or "https", and the Host header).
bool same_origin(const WebRequest& request, std::string_view scheme);

}  // namespace linkhost
