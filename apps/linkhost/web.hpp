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
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The page's address as phones open it (a reverse proxy's, a VPN name): its origin may open the
  // link and its host is one of the listener's names.
  std::optional<std::string> url;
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

// An http or https URL's origin as a browser writes it in Origin: the scheme and host in lower
// case, the port only when it is not the scheme's default; and its host alone (an IPv6 address
// without brackets).
struct WebOrigin {
  std::string origin;  // "https://phone.example.net", "http://127.0.0.1:7879"
  std::string host;    // "phone.example.net", "::1"
};
[[nodiscard]] Result<WebOrigin> web_origin(std::string_view url);

// The names the web listener answers to: its own address, localhost, the machine's interface
// addresses and the host of --web-url; and the origin of --web-url, which may open the link
// besides the page's own origin. Used on the network thread only.
struct WebNames {
  std::vector<std::string> named;         // its address, localhost, the host of --web-url
  std::vector<std::string> interfaces;    // the machine's interface addresses, as last read
  std::optional<std::string> url_origin;  // the origin of --web-url
  std::chrono::steady_clock::time_point read_at{};  // when the interfaces were read
};

// Every name of `names`, sorted, each once: what the self-signed certificate names.
std::vector<std::string> all_names(const WebNames& names);

// The names for a listener bound to `address` (wildcard or not), with the page's address `url`.
[[nodiscard]] Result<WebNames> web_names(const asio::ip::address& address,
                                         const std::optional<std::string>& url);

// Whether a request's Host header names this listener. An unknown name reads the interface
// addresses again (at most once a second), so an address the machine gained since is known.
bool known_host(WebNames& names, std::string_view host_header);

// Whether a WebSocket upgrade may open the link: its Origin is the page's own (`scheme` "http" or
// "https" with the request's Host) or the origin of --web-url. Compared as origins: case and a
// default port make no difference.
bool allowed_origin(const WebNames& names, const WebRequest& request, std::string_view scheme);

// What refuses a request before anything is served: 421 for a Host that is not one of the
// listener's names, 405 (with Allow) for a method other than GET and HEAD, 413 for a request with
// a body; nothing for a request to serve.
std::optional<WebResponse> refusal_of(WebNames& names, const WebRequest& request, bool has_body);

// The answer to a GET or HEAD request that is not a WebSocket upgrade (refusal_of had none): a
// file of the page (304 when If-None-Match names its ETag), else 404.
WebResponse answer_page(const WebRequest& request);

}  // namespace linkhost
