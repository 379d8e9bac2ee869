#include "web.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "connection.hpp"
#include "device_links.hpp"
#include "link/streams.hpp"
#include "phones.hpp"
#include "proto/frame.hpp"
#include "tls/web_cert.hpp"
#include "web_files.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Only the page's own origin may load anything into it or be reached from it; no inline script.
constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json" || ext == "webmanifest") return "application/manifest+json";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

const EmbeddedFile* find_file(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target == "/") target = "/index.html";
  if (target == "/favicon.ico") target = "/favicon.svg";  // what browsers ask for unprompted
  for (const EmbeddedFile& file : embedded_files())
    if (file.path == target) return &file;
  return nullptr;
}

void set_policy(WebResponse& response) {
  response.set("Content-Security-Policy", content_security_policy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
}

WebResponse plain(http::status status, const WebRequest& request, std::string text) {
  WebResponse response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  set_policy(response);
  response.body() = std::move(text);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// Link requests on the WebSocket, each awaited within the idle timeout and served within the frame
// timeout, until one leaves the connection out of step or the host stops (a request under way is
// answered first).
template <class Stream>
asio::awaitable<void> serve_link(Connection& browser, Stream& stream, WebRequest request,
                                 const Caller& caller) {
  Host& host = browser.host;
  websocket::stream<Stream&> ws(stream);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(link_proto::frame_limit + link_proto::frame_prefix_size);
  ws.set_option(websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                                .idle_timeout = websocket::stream_base::none(),
                                                .keep_alive_pings = false});
  auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
  if (accept_ec) co_return;
  MessageStream bytes(ws);
  while (!host.stopping) {
    beast::get_lowest_layer(ws).expires_after(host.idle_timeout);
    auto [ec, n] = co_await bytes.async_wait_input(use_tuple);
    if (ec || host.stopping) break;
    browser.answering = true;
    const bool in_step = co_await serve_request(host.state, bytes, bytes, host.serving, &caller);
    browser.answering = false;
    if (!in_step) break;
  }
  if (ws.is_open()) {
    beast::get_lowest_layer(ws).expires_after(1s);
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  }
}

// Requests, each to arrive within the frame timeout, until one ends the connection or upgrades
// it to the link.
template <class Stream>
asio::awaitable<void> serve_http(Connection& browser, Stream& stream, std::string_view scheme,
                                 const Caller& caller) {
  Host& host = browser.host;
  beast::flat_buffer buffer(web_header_limit);
  while (!host.stopping) {
    beast::get_lowest_layer(stream).expires_after(host.serving.frame_timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(web_header_limit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;
    WebRequest request = parser.release();
    if (websocket::is_upgrade(request) && request.target() == "/link") {
      if (same_origin(request, scheme)) {
        auto linking = serve_link(browser, stream, std::move(request), caller);
        co_await std::move(linking);
        co_return;
      }
      WebResponse refusal =
          plain(http::status::forbidden, request, "the link is open only to this host's page\n");
      refusal.keep_alive(false);
      co_await http::async_write(stream, refusal, use_tuple);
      break;
    }
    WebResponse response = answer_page(request);
    browser.answering = true;
    auto [write_ec, m] = co_await http::async_write(stream, response, use_tuple);
    browser.answering = false;
    if (write_ec || !response.keep_alive()) break;
  }
}

asio::awaitable<void> serve_browser(std::shared_ptr<Connection> browser) {
  Host& host = browser->host;
  const Caller caller = caller_of(host.device_links, browser);
  if (!browser->tls) {
    co_await serve_http(*browser, browser->stream, "http", caller);
    co_return;
  }
  browser->stream.expires_after(host.serving.frame_timeout);
  auto [ec] = co_await browser->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    if (!host.stopping) host.web_handshake_failures.add(ec.message());
    co_return;
  }
  co_await serve_http(*browser, *browser->tls, "https", caller);
}

// Serves a browser in a task of its own, which a close by the host cancels.
void serve_browser_task(std::shared_ptr<Connection> browser) {
  auto& cancel = browser->cancel;
  const auto executor = browser->stream.get_executor();
  asio::co_spawn(executor, serve_browser(browser),
                 asio::bind_cancellation_slot(cancel.slot(), [browser](std::exception_ptr failure) {
                   if (failure && !browser->closed)
                     log_failure(browser->host, "connection",
                                 "browser connection failed: " + describe_failure(failure));
                   hang_up(*browser);
                 }));
}

// Where phones reach `where`: itself, or for a wildcard address the machine's first address
// of that family that is up and not loopback.
tcp::endpoint reachable(const tcp::endpoint& where) {
  if (!where.address().is_unspecified()) return where;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return where;
  tcp::endpoint found = where;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET && where.address().is_v4()) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found.address(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
      break;
    }
    if (family == AF_INET6 && where.address().is_v6()) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      const asio::ip::address_v6 address(bytes);
      if (address.is_link_local()) continue;
      found.address(address);
      break;
    }
  }
  ::freeifaddrs(all);
  return found;
}

// The HTTPS certificate: the one given, else the one kept in the state directory, made at first
// start. Returns it with its key.
Result<tls::Pem> web_certificate(const WebOptions& options) {
  if (options.certificate.has_value() != options.key.has_value())
    return fail(Error::invalid_data("--web-cert and --web-key go together"));
  const auto cert_path = options.certificate.value_or(options.state / paths::web_certificate);
  const auto key_path = options.key.value_or(options.state / paths::web_key);
  auto certificate = files::read_file(cert_path);
  auto key = files::read_file(key_path);
  if (certificate && key) return tls::Pem{std::move(*certificate), std::move(*key)};
  if (options.certificate) {
    const auto& failed = certificate ? key.error() : certificate.error();
    return fail(Error::io("cannot read the web certificate: " + failed.message));
  }
  auto made = tls::self_signed_web_certificate("linkhost");
  if (!made) return fail(made.error());
  // The key first: a certificate is kept only beside its key.
  if (auto written = files::replace_file(key_path, made->key); !written)
    return fail(written.error());
  if (auto written = files::replace_file(cert_path, made->certificate); !written)
    return fail(written.error());
  print_line("made a self-signed web certificate: " + cert_path.string());
  return made;
}

}  // namespace

WebResponse answer_page(const WebRequest& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    WebResponse refusal = plain(http::status::method_not_allowed, request, "only GET is served\n");
    refusal.set(http::field::allow, "GET, HEAD");
    return refusal;
  }
  const EmbeddedFile* file = find_file(request.target());
  if (!file) return plain(http::status::not_found, request, "not found\n");
  WebResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, content_type(file->path));
  set_policy(response);
  response.set(http::field::etag, file->etag);
  // Always asked again, answered by a 304 while the file is unchanged.
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(request.keep_alive());
  if (request[http::field::if_none_match] == file->etag) {
    response.result(http::status::not_modified);
    return response;
  }
  response.body() = std::string(file->body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

bool same_origin(const WebRequest& request, std::string_view scheme) {
  const std::string_view host = request[http::field::host];
  const std::string_view origin = request[http::field::origin];
  return !host.empty() && origin.size() == scheme.size() + 3 + host.size() &&
         origin.starts_with(scheme) && origin.substr(scheme.size(), 3) == "://" &&
         origin.ends_with(host);
}

Result<WebListener> listen_web(Host& host, const WebOptions& options) {
  auto acceptor = bind_acceptor(host, options.address);
  if (!acceptor) return fail(acceptor.error());
  const tcp::endpoint where = (*acceptor)->local_endpoint();
  WebListener web{.acceptor = std::move(*acceptor), .url = {}, .shown = {}, .fingerprint = {}};
  if (where.address().is_loopback() && !options.https && !options.certificate) {
    web.url = web.shown = "http://" + endpoint_text(where);
    return web;
  }
  auto pem = web_certificate(options);
  if (!pem) return fail(pem.error());
  auto context = tls::web_server_context(*pem);
  if (!context) return fail(Error::other("cannot serve HTTPS: " + context.error().message));
  auto print = tls::fingerprint(pem->certificate);
  if (!print) return fail(print.error());
  host.web_tls.emplace(std::move(*context));
  web.url = "https://" + endpoint_text(where);
  web.shown = "https://" + endpoint_text(reachable(where));
  web.fingerprint = std::move(*print);
  return web;
}

asio::awaitable<void> accept_web(Host& host, tcp::acceptor& acceptor) {
  auto tls = host.web_tls ? &*host.web_tls : nullptr;
  auto accepting = accept_connections(host, acceptor,
                                      {.kind = "browser", .tls = tls, .serve = serve_browser_task});
  co_await std::move(accepting);
}

}  // namespace linkhost
