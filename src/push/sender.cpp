/*
 * Delivers an encrypted push to its service over HTTPS and reduces what happens to one counted
 * outcome. send checks the endpoint, fits the payload, then loops: encrypt, sign, build the
 * request, hand it to Impl::post and let judge turn the status into done, shorter or retry. post
 * takes an idle connection or connects, runs exchange on it, and puts the connection back when the
 * answer allows reuse. Concurrent sends share the idle connections under a mutex, while the
 * counters are atomic. create sets up the TLS context that connect later builds on.
 */
#include "push/sender.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <variant>

#include "push/encryption.hpp"

namespace linkhost::push {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(asio::any_io_executor executor, asio::ssl::context& context)
      : stream(executor, context) {}
  Stream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The service's answer, as far as sending needs it.
struct Reply {
  int status = 0;
  std::optional<std::chrono::seconds> retry_after{};
  bool keep_alive = false;
};

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An I/O failure while `what`: of kind timed_out when a deadline passed.
Error io_error(const std::string& what, const error_code& ec) {
  // Both forms of a passed deadline become one kind, because post resends after a failure on a
  // reused connection only for other kinds.
  if (ec == beast::error::timeout || ec == asio::error::timed_out)
    return {ErrorKind::timed_out, what + ": no answer in time"};
  return Error::io(what + ": " + ec.message());
}

// What a service's answer means for the send: done with an outcome, try once more with a
// shorter payload (413), or try again later.
enum class Next { done, shorter, retry };
struct Verdict {
  Next next;
  Outcome outcome;  // when no further attempt is made
};

// A status outside the named cases, such as 301 or 403, ends as rejected. For shorter and retry
// the outcome is the one reported if no further attempt follows: 503 means retry now, and gave_up
// once the attempts run out.
Verdict judge(int status) {
  if (status >= 200 && status < 300) return {Next::done, Outcome::sent};
  if (status == 404 || status == 410) return {Next::done, Outcome::gone};
  if (status == 413) return {Next::shorter, Outcome::rejected};
  if (status == 429 || status >= 500) return {Next::retry, Outcome::gave_up};
  return {Next::done, Outcome::rejected};
}

// The POST of one encrypted message.
http::request<http::string_body> push_request(const Endpoint& to, std::string authorization,
                                              std::chrono::seconds ttl, const std::string& topic,
                                              std::string body) {
  http::request<http::string_body> request{http::verb::post, to.target, 11};
  request.set(http::field::host, to.origin.substr(std::string_view("https://").size()));
  request.set(http::field::authorization, std::move(authorization));
  request.set("TTL", std::to_string(std::max<std::int64_t>(ttl.count(), 0)));
  request.set("Urgency", "normal");
  request.set("Topic", topic);
  request.set(http::field::content_encoding, "aes128gcm");
  request.set(http::field::content_type, "application/octet-stream");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  static constexpr std::array<std::string_view, outcome_count> names = {
      "sent", "gone", "refused", "rejected", "gave-up", "unreachable", "failed"};
  return names[static_cast<std::size_t>(outcome)];
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (value.starts_with(' '))
    value.remove_prefix(1);
  while (value.ends_with(' '))
    value.remove_suffix(1);
  // all_of is true for an empty range, so empty text must leave before the digit test.
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc()) return std::chrono::seconds::max();  // too many digits: forever
    // "120" gives 120 seconds. A count above what seconds can hold is capped first, so the
    // unsigned value cannot turn negative.
    return std::chrono::seconds(
        std::min<std::uint64_t>(seconds, std::chrono::seconds::max().count()));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm when{};
  const std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&when));
  // A date already past gives zero, not a negative wait. now - now is that zero in the clock's own
  // duration type, since std::max needs both arguments to have the same type.
  return std::chrono::duration_cast<std::chrono::seconds>(std::max(at - now, now - now));
}

// Holds what all sends share: the key, the TLS context and the pool. Members are destroyed in
// reverse order, so the idle connections go before the context they were made from.
struct PushSender::Impl {
  Impl(asio::any_io_executor e, VapidKey k) : executor(std::move(e)), key(std::move(k)) {}

  asio::any_io_executor executor;
  VapidKey key;
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::mutex mu;                                           // guards idle
  std::map<std::string, std::vector<ConnectionPtr>> idle;  // by origin

  // Takes the connection put back last. If that one has been idle too long, the loop closes it and
  // tries the next older one; when none is left, the origin's entry is erased and the caller gets
  // null. A connection leaves the pool while in use, so two sends cannot write to the same one.
  ConnectionPtr take_idle(const std::string& origin, std::chrono::seconds idle_for) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      ConnectionPtr c = std::move(list.back());
      list.pop_back();
      if (now - c->idle_since < idle_for) return c;
    }
    idle.erase(it);
    return nullptr;
  }

  // Takes ownership of the connection. With a cap of 0 it is destroyed on return; with a cap of 2
  // a third one pushes out the first.
  void put_idle(const std::string& origin, ConnectionPtr c, std::size_t cap) {
    if (cap == 0) return;
    c->idle_since = Clock::now();
    // Leftover bytes would be read as the start of the next answer.
    c->buffer.clear();
    std::lock_guard lock(mu);
    auto& list = idle[origin];
    if (list.size() >= cap) list.erase(list.begin());  // the oldest goes
    list.push_back(std::move(c));
  }

  asio::awaitable<Result<ConnectionPtr>> connect(const Endpoint& to, const SenderOptions& options) {
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, options.connect_timeout);
    const std::string port = std::to_string(to.port);
    auto looked_up =
        co_await (resolver.async_resolve(to.host, port, use_tuple) || timer.async_wait(use_tuple));
    // The first of lookup and timer to finish cancels the other; index 1 means the timer won.
    if (looked_up.index() == 1)
      co_return fail(Error{ErrorKind::timed_out, "looking up " + to.host + ": no answer in time"});
    auto [resolve_ec, addresses] = std::get<0>(looked_up);
    if (resolve_ec)
      co_return fail(Error::io("looking up " + to.host + ": " + resolve_ec.message()));

    auto c = std::make_unique<Connection>(executor, context);
    auto& lowest = beast::get_lowest_layer(c->stream);
    // The timer's expiry still marks the end of connect_timeout, so the lookup and the TCP connect
    // share it: with 10 s allowed and 3 s spent on the lookup, 7 s are left here.
    const auto left = timer.expiry() - Clock::now();
    if (left <= Clock::duration::zero())
      co_return fail(
          Error{ErrorKind::timed_out, "connecting to " + to.origin + ": no answer in time"});
    lowest.expires_after(left);
    auto [connect_ec, peer] = co_await lowest.async_connect(addresses, use_tuple);
    if (connect_ec) co_return fail(io_error("connecting to " + to.origin, connect_ec));

    SSL* ssl = c->stream.native_handle();
    const bool ip = is_ip_address(to.host);
    // The name the certificate must show, and SNI for names (never for addresses).
    const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), to.host.c_str()) == 1
                          : SSL_set_tlsext_host_name(ssl, to.host.c_str()) == 1 &&
                                SSL_set1_host(ssl, to.host.c_str()) == 1;
    // Stops before the handshake: with no name set, a certificate that chains to a known CA would
    // pass whichever host it was made for.
    if (!named) co_return fail(openssl_error("TLS name check for " + to.host));
    lowest.expires_after(options.io_timeout);
    auto [handshake_ec] =
        co_await c->stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_ec) co_return fail(io_error("TLS with " + to.origin, handshake_ec));
    co_return c;
  }

  // One request and its answer over `c`.
  asio::awaitable<Result<Reply>> exchange(Connection& c,
                                          const http::request<http::string_body>& request,
                                          const SenderOptions& options, const std::string& origin) {
    auto& lowest = beast::get_lowest_layer(c.stream);
    lowest.expires_after(options.io_timeout);
    auto [write_ec, written] = co_await http::async_write(c.stream, request, use_tuple);
    if (write_ec) co_return fail(io_error("sending to " + origin, write_ec));
    http::response_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(options.max_response);
    lowest.expires_after(options.io_timeout);
    auto [read_ec, read] = co_await http::async_read(c.stream, c.buffer, parser, use_tuple);
    lowest.expires_never();
    // An answer longer than we read still has its status; the connection is not reused.
    const bool too_long = read_ec == http::error::body_limit && parser.is_header_done();
    if (read_ec && !too_long) co_return fail(io_error("the answer of " + origin, read_ec));
    const auto& response = parser.get();
    Reply reply{.status = static_cast<int>(response.result_int()),
                .keep_alive = !too_long && response.keep_alive()};
    if (auto it = response.find(http::field::retry_after); it != response.end())
      reply.retry_after = parse_retry_after(it->value(), std::chrono::system_clock::now());
    co_return reply;
  }

  // Posts `request` to `to`, on an idle connection when there is one (and once more on a new
  // one when that has gone stale meanwhile).
  asio::awaitable<Result<Reply>> post(const Endpoint& to,
                                      const http::request<http::string_body>& request,
                                      const SenderOptions& options) {
    ConnectionPtr c = take_idle(to.origin, options.idle_for);
    const bool reused = c != nullptr;
    Result<Reply> reply = fail(Error::other("not sent"));
    if (c) {
      reply = co_await exchange(*c, request, options, to.origin);
    }
    // With no idle connection, or when the idle one failed, the request goes out on a fresh
    // connection. A timeout on the idle one is returned as it is, and so is an error on the fresh
    // one, so post makes at most two exchanges.
    if (!c || (!reply && reused && reply.error().kind != ErrorKind::timed_out)) {
      auto made = co_await connect(to, options);
      if (!made) co_return fail(made.error());
      c = std::move(*made);
      reply = co_await exchange(*c, request, options, to.origin);
    }
    if (reply && reply->keep_alive) put_idle(to.origin, std::move(c), options.idle_per_service);
    co_return reply;
  }
};

PushSender::PushSender(asio::any_io_executor executor, VapidKey key, SenderOptions options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>(std::move(executor), std::move(key))) {}

// Defined here because unique_ptr needs the whole of Impl to destroy it, and the header only
// declares it.
PushSender::~PushSender() = default;

Result<std::shared_ptr<PushSender>> PushSender::create(asio::any_io_executor executor, VapidKey key,
                                                       SenderOptions options) {
  // make_shared cannot reach the private constructor. send calls shared_from_this, so the object
  // has to be owned by a shared_ptr from the start.
  std::shared_ptr<PushSender> sender(
      new PushSender(std::move(executor), std::move(key), std::move(options)));
  auto& context = sender->impl_->context;
  SSL_CTX* ctx = context.native_handle();
  error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) return fail(Error::io("the system's CA store: " + ec.message()));
  if (const auto& ca = sender->options_.extra_ca) {
    context.load_verify_file(ca->string(), ec);
    if (ec) return fail(Error::io("push CA " + ca->string() + ": " + ec.message()));
  }
  context.set_verify_mode(asio::ssl::verify_peer, ec);
  // ALPN names carry a length byte first: 8, then the eight characters of "http/1.1". No other
  // protocol is offered, since push_request and exchange speak only this one.
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the call before it, so it is compared the
  // other way round.
  if (ec || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, http11, sizeof http11) != 0)
    return fail(openssl_error("cannot set up TLS for push services"));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return sender;
}

PushCounts PushSender::counts() const {
  PushCounts out;
  for (std::size_t i = 0; i < outcome_count; ++i)
    out.outcomes[i] = outcomes_[i].load();
  out.retries = retries_.load();
  return out;
}

PushResult PushSender::counted(PushResult result) {
  ++outcomes_[static_cast<std::size_t>(result.outcome)];
  return result;
}

asio::awaitable<PushResult> PushSender::send(Subscription to, PushMessage message) {
  auto self = shared_from_this();  // alive until the last retry
  // Both references stay valid across suspensions: options lives in the object that self holds,
  // and origin in the coroutine's own copy of to.
  const SenderOptions& options = options_;
  const std::string& origin = to.endpoint.origin;
  if (auto allowed = check_allowed(to.endpoint, options.allowed); !allowed)
    co_return counted({.outcome = Outcome::refused, .detail = allowed.error().message});

  // The largest content that fits; a 413 asks once for the next smaller one.
  Content content = options.content;
  std::string payload = payload_json(message, content);
  // Each step rebuilds the payload from the message. At Content::none there is nothing left to
  // drop, so the loop ends whatever the size.
  while (payload.size() > max_plaintext && content != Content::none) {
    content = smaller(content);
    payload = payload_json(message, content);
  }
  bool shortened = false;
  const std::string topic = topic_for(message.from);
  const auto expires = Clock::now() + options.ttl;
  auto backoff = options.first_backoff;
  PushResult result;
  while (true) {
    auto body = encrypt(payload, to.keys);
    if (!body) co_return counted({.outcome = Outcome::failed, .detail = body.error().message});
    auto authorization =
        impl_->key.authorization(origin, options.contact, std::chrono::system_clock::now());
    if (!authorization)
      co_return counted({.outcome = Outcome::failed, .detail = authorization.error().message});
    // The service is told only the time that is left: with a TTL of 24 h, an attempt one hour in
    // carries 82800 s.
    const auto ttl_left = std::chrono::duration_cast<std::chrono::seconds>(expires - Clock::now());
    const auto request =
        push_request(to.endpoint, std::move(*authorization), ttl_left, topic, std::move(*body));
    ++result.attempts;
    auto reply = co_await impl_->post(to.endpoint, request, options);
    std::optional<std::chrono::seconds> asked;
    if (!reply) {
      // status is left alone, so an unreachable result can still show the 503 of an earlier
      // attempt.
      result.outcome = Outcome::unreachable;
      result.detail = reply.error().message;
    } else {
      const Verdict verdict = judge(reply->status);
      result.status = reply->status;
      result.outcome = verdict.outcome;
      result.detail = origin + " answered " + std::to_string(reply->status);
      // A 413 for full content shrinks it to sender and goes round again without a wait. A second
      // 413 finds shortened set and ends the send as rejected.
      if (verdict.next == Next::shorter && !shortened && content != Content::none) {
        shortened = true;
        content = smaller(content);
        payload = payload_json(message, content);
        ++retries_;
        continue;
      }
      if (verdict.next != Next::retry) co_return counted(std::move(result));
      // A huge Retry-After arrives as seconds::max(), which would overflow as milliseconds. The
      // cap at the TTL below prevents that, and the expiry test then ends the send.
      asked = reply->retry_after;
    }
    // 429, 5xx or no answer: again after the wait asked for, or a doubling one, within the TTL.
    const auto wait = asked ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::min<std::chrono::seconds>(*asked, options.ttl))
                            : backoff;
    // The doubling goes on even when Retry-After set the wait. With the default options and no
    // Retry-After, the seven waits between eight attempts are 1, 2, 4, 8, 16, 32 and 64 s.
    backoff = std::min(backoff * 2, options.max_backoff);
    if (result.attempts >= options.max_attempts) {
      result.detail += " (after " + std::to_string(result.attempts) + " attempts)";
      co_return counted(std::move(result));
    }
    if (Clock::now() + wait >= expires) {
      result.detail += " (its time to live ends before the next attempt)";
      co_return counted(std::move(result));
    }
    ++retries_;
    asio::steady_timer pause(impl_->executor, wait);
    auto [pause_ec] = co_await pause.async_wait(use_tuple);
    if (pause_ec) {
      result.detail += " (cancelled)";
      co_return counted(std::move(result));
    }
  }
}

}  // namespace linkhost::push
