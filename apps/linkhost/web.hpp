// The web listener: serves the page embedded from web/ over HTTP/1.1 (HTTPS unless on loopback)
// and, at GET /link, a WebSocket whose binary messages carry the link's byte stream, served by
// serve_request like a phone connection (token check, limits, deadlines, follows, drains). It
// shares the phone listener's connection cap, frame timeout and idle timeout.
//
//   auto web = listen_web(host, {.address = "127.0.0.1:7879", .state = dir});
//   co_spawn(ex, accept_web(host, *web->acceptor), ...);
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "host.hpp"

namespace linkhost {

// Request headers may take this many bytes; a request with a body is refused.
inline constexpr std::size_t web_header_limit = 8192;

using WebRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using WebResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct WebOptions {
  std::string address;  // HOST:PORT
  std::filesystem::path state;
  // The certificate and key (PEM) to serve HTTPS with; without them a self-signed certificate
  // is made at first start and kept in the state directory.
  std::optional<std::filesystem::path> certificate, key;
  bool https = false;  // HTTPS also on a loopback address
};

struct WebListener {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::string url;    // where it listens: "http://127.0.0.1:7879", "https://0.0.0.0:7879"
  std::string shown;  // the address phones open: for 0.0.0.0 or ::, the first non-loopback one
  std::optional<std::string> fingerprint;  // the HTTPS certificate's SHA-256
};

// Binds and listens on options.address. Plain HTTP on a loopback address; HTTPS on any other, or
// with a certificate given or options.https (host.web_tls is then set).
[[nodiscard]] Result<WebListener> listen_web(Host& host, const WebOptions& options);

// Accepts browser connections until the host stops.
asio::awaitable<void> accept_web(Host& host, asio::ip::tcp::acceptor& acceptor);

// The answer to a request that is not a WebSocket upgrade: a file of the page (GET or HEAD, 304
// when If-None-Match names its ETag), else 404 or 405.
WebResponse answer_page(const WebRequest& request);

// Whether a WebSocket upgrade comes from the page itself: its Origin is the origin of the
// address it was sent to (`scheme` "http" or "https", and the Host header).
bool same_origin(const WebRequest& request, std::string_view scheme);

}  // namespace linkhost
