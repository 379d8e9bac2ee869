/*
 * Serves embedded page files and a WebSocket link to browsers, over plain HTTP or TLS. listen_web
 * binds, works out the names the listener answers to and prepares a certificate where HTTPS is
 * needed; it must run before accept_web, which relies on the names and TLS context left in the
 * host. Each accepted browser gets a coroutine that does the handshake if there is one, then loops
 * over requests: refusal_of and allowed_origin turn requests away, answer_page sends files, and
 * serve_link takes the connection over for good. Deadlines are set on the TCP stream underneath,
 * whichever layer is above it.
 */
#include "web.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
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

// A path without a dot, or with an extension not listed, gets the generic binary type; because
// set_policy sends nosniff, a browser does not guess a better one, so a new kind of page file
// needs its line here.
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

// The query and fragment are cut first, so "/index.html?x=1" finds "/index.html". The rest must
// equal an embedded path exactly; the target is never used to open a file on disk.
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
  // Sets Content-Length from the body, so it has to come after the body is assigned.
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
  // Room for the largest link frame together with its prefix in one message; reading a longer
  // message fails.
  ws.read_message_max(link_proto::frame_limit + link_proto::frame_prefix_size);
  // The WebSocket layer's own timers and pings are off because the deadlines are set on the TCP
  // stream below; two sets of timers would interfere with each other.
  ws.set_option(websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                                .idle_timeout = websocket::stream_base::none(),
                                                .keep_alive_pings = false});
  // serve_http has already read the upgrade request, so it is handed over here instead of being
  // awaited from the stream.
  auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
  if (accept_ec) co_return;
  MessageStream bytes(ws);
  while (!host.stopping) {
    beast::get_lowest_layer(ws).expires_after(host.idle_timeout);
    auto [ec, n] = co_await bytes.async_wait_input(use_tuple);
    // The host may have begun to stop while this coroutine was suspended, so the flag is read
    // again before a new request is started.
    if (ec || host.stopping) break;
    // True only while a request is being served, not while the next one is awaited, which tells a
    // busy connection from an idle one.
    browser.answering = true;
    const bool in_step = co_await serve_request(host.state, bytes, bytes, host.serving, &caller);
    browser.answering = false;
    if (!in_step) break;
  }
  if (ws.is_open()) {
    // Replaces whatever deadline was left, so a peer that never answers the close frame holds the
    // task for a second at most.
    beast::get_lowest_layer(ws).expires_after(1s);
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  }
}

// How long a refused request's further bytes are read and dropped before the close, and how many
// at most: closing with unread bytes would reset the connection, and the peer could lose the
// answer.
constexpr auto linger_time = 1s;
constexpr std::size_t linger_limit = 1024 * 1024;

// Writes `refusal` and ends the connection, gently: no more is sent, and what the peer still
// sends is dropped for a moment so that the close does not reset the connection.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, WebResponse refusal) {
  refusal.keep_alive(false);
  auto [ec, n] = co_await http::async_write(stream, refusal, use_tuple);
  if (ec) co_return;
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ignored;
  // Only the sending side of the TCP socket is shut, so reading can go on. Over TLS the loop below
  // drops the encrypted bytes as they come, without decrypting them.
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, before the loop, so it bounds the whole drain and not each read; a peer that
  // trickles bytes gains no time. The byte limit bounds a fast one: 1 MiB is 256 full reads of the
  // 4096-byte sink.
  lowest.expires_after(linger_time);
  std::array<char, 4096> sink;
  for (std::size_t dropped = 0; dropped < linger_limit;) {
    auto [read_ec, m] = co_await lowest.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) break;
    dropped += m;
  }
}

// Requests, each to arrive within the frame timeout, until one ends the connection or upgrades
// it to the link. Only a request's header is read: a request with a body is refused.
template <class Stream>
asio::awaitable<void> serve_http(Connection& browser, Stream& stream, std::string_view scheme,
                                 const Caller& caller) {
  Host& host = browser.host;
  // Lives across the loop because a read may take in bytes of the next request along with this
  // header; those stay here for the next round. Its size is capped too, so an oversized header can
  // show up as either of the two errors tested below.
  beast::flat_buffer buffer(web_header_limit);
  while (!host.stopping) {
    // Renewed for each request. It covers the wait for the header and also the writing of the page
    // or refusal, as nothing resets it in between.
    beast::get_lowest_layer(stream).expires_after(host.serving.frame_timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(web_header_limit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // No complete request exists to answer, so an empty one stands in and supplies the HTTP
      // version.
      auto refusing = refuse(stream, plain(http::status::request_header_fields_too_large,
                                           WebRequest{}, "request header too large\n"));
      co_await std::move(refusing);
      break;
    }
    if (ec) break;
    // Once the header is read, the parser is done if there is no body or Content-Length is 0. A
    // positive length or chunked encoding leaves it unfinished, and that is how a body is noticed
    // without reading it.
    const bool has_body = !parser.is_done();
    WebRequest request = parser.release();
    std::optional<WebResponse> refusal = refusal_of(*host.web_names, request, has_body);
    // An upgrade to any other target is not a link and falls through to answer_page as an ordinary
    // request.
    const bool linking = !refusal && websocket::is_upgrade(request) && request.target() == "/link";
    // Runs only after refusal_of has accepted the Host header. allowed_origin compares Origin with
    // that same header, so without the earlier check a page under a foreign name pointed at this
    // machine would send a matching pair and be let in.
    if (linking && !allowed_origin(*host.web_names, request, scheme))
      refusal =
          plain(http::status::forbidden, request, "the link is open only to this host's page\n");
    if (refusal) {
      auto refusing = refuse(stream, std::move(*refusal));
      co_await std::move(refusing);
      break;
    }
    if (linking) {
      auto serving = serve_link(browser, stream, std::move(request), caller);
      co_await std::move(serving);
      // The link has used up the connection, so no further HTTP request is read from it.
      co_return;
    }
    WebResponse response = answer_page(request);
    browser.answering = true;
    auto [write_ec, m] = co_await http::async_write(stream, response, use_tuple);
    browser.answering = false;
    if (write_ec || !response.keep_alive()) break;
  }
}

// Takes the shared pointer by value: the coroutine then owns a share of the connection, and the
// references handed to serve_http stay valid until it finishes. The TLS handshake gets a frame
// timeout of its own, before the one for the first request.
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
    // A handshake broken off by the host's own stop is not counted as a failure.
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
                   // A failure after the host has closed the connection is the expected result of
                   // the cancellation and is not logged. hang_up runs however the task ended, and
                   // the captured pointer keeps the connection alive until then.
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
  // Starts as the bound endpoint, so the port is kept, and the wildcard address itself is returned
  // when no interface fits.
  tcp::endpoint found = where;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET && where.address().is_v4()) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds the address in network byte order, while address_v4 takes it in
      // host order.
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

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT": the host in lower case (an IPv6 address in its
// usual form, without brackets) and the port when given; nothing when malformed.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
};

// "Localhost:7879" gives "localhost" and 7879. An IPv6 address without brackets is refused: the
// split at its first colon leaves either an empty host or a port that is not a number. Empty text
// is refused too, so a request without a Host header matches no name.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    // Parsing and printing again gives one spelling per address, the same that interface_addresses
    // produces, so plain string comparison is enough later.
    out.host = v6.to_string();
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    out.host = lower(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    const bool name_chars = std::ranges::all_of(out.host, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (out.host.empty() || !name_chars) return std::nullopt;
  }
  if (rest.empty()) return out;
  if (!rest.starts_with(':') || rest.size() == 1) return std::nullopt;
  unsigned port = 0;
  const auto digits = rest.substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must use up all the digits: "80x" stops at the x and is refused. 70000 fits in
  // unsigned, so the range has to be tested before the value is narrowed to 16 bits.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

// The addresses of the machine's interfaces that are up (IPv6 link-local ones left out: a
// browser cannot name them without their zone).
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)).to_string());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      const asio::ip::address_v6 address(bytes);
      if (!address.is_link_local()) out.push_back(address.to_string());
    }
  }
  ::freeifaddrs(all);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The HTTPS certificate: the one given, else the one kept in the state directory, made at first
// start and made again when the names it should carry (`names`) are not the ones it carries.
// Returns it with its key.
Result<tls::Pem> web_certificate(const WebOptions& options, const std::vector<std::string>& names) {
  if (options.certificate.has_value() != options.key.has_value())
    return fail(Error::invalid_data("--web-cert and --web-key go together"));
  const auto cert_path = options.certificate.value_or(options.state / paths::web_certificate);
  const auto key_path = options.key.value_or(options.state / paths::web_key);
  auto certificate = files::read_file(cert_path);
  auto key = files::read_file(key_path);
  // A certificate the user gave is used or reported as unreadable, never replaced by a self-signed
  // one, and its files are not written. If both files fail, the certificate's error is the one
  // shown.
  if (options.certificate) {
    if (certificate && key) return tls::Pem{std::move(*certificate), std::move(*key)};
    const auto& failed = certificate ? key.error() : certificate.error();
    return fail(Error::io("cannot read the web certificate: " + failed.message));
  }
  std::string why = "made a self-signed web certificate";
  // If either file is missing, both are made again. The wanted names go through
  // certificate_names_of so that both sides are compared in the same form; a certificate whose
  // names cannot be read is replaced as well.
  if (certificate && key) {
    auto carried = tls::certificate_names(*certificate);
    if (carried && *carried == tls::certificate_names_of(names))
      return tls::Pem{std::move(*certificate), std::move(*key)};
    why =
        "made the self-signed web certificate again, as the names it serves changed (a phone "
        "that trusted the old one must trust this one)";
  }
  auto made = tls::self_signed_web_certificate("linkhost", names);
  if (!made) return fail(made.error());
  // The key first: a certificate is kept only beside its key.
  if (auto written = files::replace_file(key_path, made->key); !written)
    return fail(written.error());
  if (auto written = files::replace_file(cert_path, made->certificate); !written)
    return fail(written.error());
  std::string list;
  for (const auto& name : names)
    list += (list.empty() ? "" : ", ") + name;
  print_line(why + ": " + cert_path.string() + " for " + list);
  return made;
}

}  // namespace

WebResponse answer_page(const WebRequest& request) {
  const EmbeddedFile* file = find_file(request.target());
  if (!file) return plain(http::status::not_found, request, "not found\n");
  WebResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, content_type(file->path));
  set_policy(response);
  response.set(http::field::etag, file->etag);
  // Always asked again, answered by a 304 while the file is unchanged.
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(request.keep_alive());
  // The header must equal the ETag as a whole; anything else gets the file in full. The ETag,
  // cache and policy headers are already set at this point, so the 304 carries them too.
  if (request[http::field::if_none_match] == file->etag) {
    response.result(http::status::not_modified);
    return response;
  }
  response.body() = std::string(file->body);
  response.prepare_payload();
  // Cleared only after prepare_payload, so the answer to HEAD still states the Content-Length that
  // GET would have.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

Result<WebOrigin> web_origin(std::string_view url) {
  const auto sep = url.find("://");
  const std::string scheme = lower(url.substr(0, sep));
  // Without "://" the scheme above is the whole text, and this test has to return before sep + 3
  // is used as an offset.
  if (sep == std::string_view::npos || (scheme != "http" && scheme != "https"))
    return fail(Error::invalid_data("not an http:// or https:// address"));
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto parsed = parse_authority(authority);
  if (!parsed) return fail(Error::invalid_data("no host name or address after " + scheme + "://"));
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  WebOrigin out{.origin = scheme + "://", .host = parsed->host};
  // Only an IPv6 host can contain a colon here, and an origin needs the brackets that
  // parse_authority took off.
  out.origin +=
      parsed->host.find(':') == std::string::npos ? parsed->host : "[" + parsed->host + "]";
  if (parsed->port && *parsed->port != default_port)
    out.origin += ":" + std::to_string(*parsed->port);
  return out;
}

std::vector<std::string> all_names(const WebNames& names) {
  std::vector<std::string> out = names.named;
  out.insert(out.end(), names.interfaces.begin(), names.interfaces.end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<WebNames> web_names(const asio::ip::address& address,
                           const std::optional<std::string>& url) {
  WebNames names{.named = {"localhost"},
                 .interfaces = interface_addresses(),
                 .url_origin = {},
                 .read_at = std::chrono::steady_clock::now()};
  // A wildcard is not a name a browser can ask for; the interface addresses stand for it.
  if (!address.is_unspecified()) names.named.push_back(address.to_string());
  if (url) {
    auto origin = web_origin(*url);
    if (!origin)
      return fail(Error::invalid_data("--web-url " + *url + ": " + origin.error().message));
    names.named.push_back(origin->host);
    names.url_origin = std::move(origin->origin);
  }
  return names;
}

// Only the host is compared and the port is ignored, so a proxy or forwarded port in front of the
// listener makes no difference.
bool known_host(WebNames& names, std::string_view host_header) {
  const auto authority = parse_authority(host_header);
  if (!authority) return false;
  auto among = [&](const std::vector<std::string>& list) {
    return std::ranges::find(list, authority->host) != list.end();
  };
  if (among(names.named) || among(names.interfaces)) return true;
  const auto now = std::chrono::steady_clock::now();
  // Keeps a run of unknown names from reading the interfaces on every request. An address gained
  // less than a second after the last read is therefore refused until that second is over.
  if (now - names.read_at < 1s) return false;
  names.interfaces = interface_addresses();
  names.read_at = now;
  return among(names.interfaces);
}

bool allowed_origin(const WebNames& names, const WebRequest& request, std::string_view scheme) {
  const std::string_view given = request[http::field::origin];
  // An origin is a scheme and an authority, nothing after.
  const auto sep = given.find("://");
  // web_origin would silently cut off a path, so one is refused here first. A missing Origin is
  // empty and "null" has no "://", so both are refused as well.
  if (sep == std::string_view::npos ||
      given.find_first_of("/?#", sep + 3) != std::string_view::npos)
    return false;
  const auto origin = web_origin(given);
  if (!origin) return false;
  // Accepted whatever `scheme` is: behind a proxy the browser may use https while this listener
  // speaks plain HTTP.
  if (names.url_origin && origin->origin == *names.url_origin) return true;
  const auto own =
      web_origin(std::string(scheme) + "://" + std::string(request[http::field::host]));
  return own && own->origin == origin->origin;
}

// The Host comes first, so a request under a foreign name learns nothing but the 421, whatever its
// method or body.
std::optional<WebResponse> refusal_of(WebNames& names, const WebRequest& request, bool has_body) {
  if (!known_host(names, request[http::field::host]))
    return plain(http::status::misdirected_request, request,
                 "this host does not answer to that name\n");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    WebResponse refusal = plain(http::status::method_not_allowed, request, "only GET is served\n");
    refusal.set(http::field::allow, "GET, HEAD");
    return refusal;
  }
  if (has_body)
    return plain(http::status::payload_too_large, request, "a request with a body is not taken\n");
  return std::nullopt;
}

Result<WebListener> listen_web(Host& host, const WebOptions& options) {
  auto acceptor = bind_acceptor(host, options.address);
  if (!acceptor) return fail(acceptor.error());
  // Read back from the socket, not from the options, so the names and URLs carry the address and
  // port actually bound.
  const tcp::endpoint where = (*acceptor)->local_endpoint();
  auto names = web_names(where.address(), options.url);
  if (!names) return fail(names.error());
  // Has to be set before a browser is served, because serve_http dereferences it for each request.
  host.web_names = std::make_shared<WebNames>(std::move(*names));
  WebListener web{.acceptor = std::move(*acceptor), .url = {}, .shown = {}, .fingerprint = {}};
  // Returning here leaves host.web_tls unset, which accept_web takes to mean plain HTTP. Giving a
  // certificate turns HTTPS on even for loopback.
  if (where.address().is_loopback() && !options.https && !options.certificate) {
    web.url = web.shown = "http://" + endpoint_text(where);
    return web;
  }
  auto pem = web_certificate(options, all_names(*host.web_names));
  if (!pem) return fail(pem.error());
  auto context = tls::web_server_context(*pem);
  if (!context) return fail(Error::other("cannot serve HTTPS: " + context.error().message));
  auto print = tls::fingerprint(pem->certificate);
  if (!print) return fail(print.error());
  // Filled in only after every step that can fail, so an error return does not leave a new TLS
  // context in the host.
  host.web_tls.emplace(std::move(*context));
  web.url = "https://" + endpoint_text(where);
  web.shown = "https://" + endpoint_text(reachable(where));
  web.fingerprint = std::move(*print);
  return web;
}

asio::awaitable<void> accept_web(Host& host, tcp::acceptor& acceptor) {
  // Points into the host, so the context must stay in place while browsers are served. Null
  // selects plain HTTP for every connection from this acceptor.
  auto tls = host.web_tls ? &*host.web_tls : nullptr;
  auto accepting = accept_connections(host, acceptor,
                                      {.kind = "browser", .tls = tls, .serve = serve_browser_task});
  co_await std::move(accepting);
}

}  // namespace linkhost
