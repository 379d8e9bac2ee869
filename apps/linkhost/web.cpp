#include "web.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "link/serve.hpp"
#include "link_proto/frame.hpp"
#include "phones.hpp"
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

// One browser connection, touched only on the network thread. It holds a place among the host's
// open phone connections for as long as it exists.
struct Browser {
  Browser(Host& host, tcp::socket socket) : host(host), stream(std::move(socket)) {
    ++host.phones_open;
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() { --host.phones_open; }

  PhoneStream& lowest() { return ws ? ws->next_layer() : stream; }

  Host& host;
  PhoneStream stream;                 // until the upgrade
  std::optional<WebSocketStream> ws;  // after it, over the same socket
  std::optional<std::uint64_t> session;
};

// Link requests on the WebSocket, each awaited within the idle timeout and served within the frame
// timeout, until one leaves the connection out of step or the host stops.
asio::awaitable<void> serve_link(std::shared_ptr<Browser> browser, WebRequest request) {
  Host& host = browser->host;
  browser->ws.emplace(std::move(browser->stream));
  WebSocketStream& ws = *browser->ws;
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(link_proto::frame_limit + link_proto::frame_prefix_size);
  ws.set_option(websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                                .idle_timeout = websocket::stream_base::none(),
                                                .keep_alive_pings = false});
  ws.next_layer().expires_after(host.serving.frame_timeout);
  auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
  if (accept_ec) co_return;
  MessageStream bytes(ws);
  while (!host.stopping) {
    ws.next_layer().expires_after(host.idle_timeout);
    auto [ec, n] = co_await bytes.async_wait_input(use_tuple);
    if (ec || host.stopping) break;
    const bool in_step = co_await serve_request(host.state, bytes, bytes, host.serving);
    if (!in_step) break;
  }
  if (ws.is_open()) {
    ws.next_layer().expires_after(1s);
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  }
}

asio::awaitable<void> serve_browser(std::shared_ptr<Browser> browser) {
  Host& host = browser->host;
  beast::flat_buffer buffer(web_header_limit);
  while (!host.stopping) {
    browser->stream.expires_after(host.serving.frame_timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(web_header_limit);
    auto [ec, n] = co_await http::async_read(browser->stream, buffer, parser, use_tuple);
    if (ec) break;
    WebRequest request = parser.release();
    if (websocket::is_upgrade(request) && request.target() == "/link") {
      if (same_origin(request, "http")) {
        co_await serve_link(browser, std::move(request));
        co_return;
      }
      WebResponse refusal =
          plain(http::status::forbidden, request, "the link is open only to this host's page\n");
      refusal.keep_alive(false);
      co_await http::async_write(browser->stream, refusal, use_tuple);
      break;
    }
    WebResponse response = answer_page(request);
    auto [write_ec, m] = co_await http::async_write(browser->stream, response, use_tuple);
    if (write_ec || !response.keep_alive()) break;
  }
  browser->stream.close();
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

Result<std::unique_ptr<tcp::acceptor>> listen_web(Host& host, const std::string& address) {
  auto acceptor = bind_acceptor(host, address);
  if (!acceptor) return acceptor;
  if (!(*acceptor)->local_endpoint().address().is_loopback())
    return fail(Error::invalid_data(
        "--web serves plain HTTP on a loopback address only (127.0.0.1, ::1); " + address +
        " is not loopback"));
  return acceptor;
}

asio::awaitable<void> accept_web(Host& host, tcp::acceptor& acceptor) {
  Throttled failures(1s), refusals(1s);
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      co_await pause_after_accept_failure(ec, "accepting browsers", failures);
      continue;
    }
    if (host.phones_open.load() >= host.max_connections) {
      refusals.print("browser connection refused: " + std::to_string(host.max_connections) +
                     " connections are open, the most --max-connections allows");
      continue;
    }
    tune_socket(socket);
    auto browser = std::make_shared<Browser>(host, std::move(socket));
    browser->session = host.sessions.add([browser] {
      asio::post(browser->lowest().get_executor(), [browser] { browser->lowest().close(); });
    });
    if (!browser->session) continue;
    asio::co_spawn(acceptor.get_executor(), serve_browser(browser),
                   [browser](std::exception_ptr failure) {
                     if (failure)
                       print_line("browser connection failed: " + describe_failure(failure));
                     if (browser->session) browser->host.sessions.remove(*browser->session);
                     browser->lowest().close();
                   });
  }
}

}  // namespace linkhost
