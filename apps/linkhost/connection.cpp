/*
 * Accepts phone, browser and local connections and ends them again, either when their task is done
 * or when the host stops. One accept loop serves both kinds of listener, which differ in the
 * executor they give each socket and in the function that takes it. A phone or browser passes the
 * cap, is tuned, joins the unauthenticated list and the host's sessions, and only then reaches its
 * server. A stop comes back through the session callback to close_for_stop, while the serving task
 * finishes through hang_up.
 */
#include "connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "base/log.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

// Accepts until the host stops, each socket made on `executor_for()`, handing it to `take`.
// After a failed accept it pauses a moment, saying so (as `what`) at most once a second.
template <class Acceptor, class ExecutorFor, class Take>
asio::awaitable<void> accept_until_stop(Host& host, Acceptor& acceptor, ExecutorFor executor_for,
                                        std::string what, Take take) {
  Throttled failures(1s);
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(executor_for(), use_tuple);
    // The flag may be set while the accept is waiting, so it is read again here: a socket that
    // arrives during a stop is dropped rather than served.
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      co_await pause_after_accept_failure(ec, what, failures);
      continue;
    }
    take(std::move(socket));
  }
}

}  // namespace

// A browser raises both counters: three phones and two browsers give phones_open 5 and
// browsers_open 2. Code that wants the phones alone must subtract.
Connection::Connection(Host& host, tcp::socket socket, asio::ssl::context* context, bool browser)
    : host(host), browser(browser), stream(std::move(socket)) {
  ++host.phones_open;
  if (browser) ++host.browsers_open;
  if (context) tls.emplace(stream, *context);
}

Connection::~Connection() {
  host.unauthenticated.leave(*this);
  if (counted) {
    --host.phones_open;
    if (browser) --host.browsers_open;
  }
}

void close_now(Connection& connection) {
  // Set before anything fails, so that the task sees its coming I/O errors as expected.
  connection.closed = true;
  connection.stream.close();
  // A request under way may wait for something no I/O error reaches.
  if (connection.answering) connection.cancel.emit(asio::cancellation_type::terminal);
}

void close_for_stop(const std::shared_ptr<Connection>& connection) {
  if (!connection->answering) return close_now(*connection);
  // The timer belongs to the connection and its handler holds the connection, so the two keep each
  // other alive until the timer fires or hang_up cancels it. A cancelled wait arrives with an
  // error and closes nothing.
  connection->stop_deadline =
      std::make_unique<asio::steady_timer>(connection->stream.get_executor(), stop_grace);
  connection->stop_deadline->async_wait([connection](error_code ec) {
    if (!ec) close_now(*connection);
  });
}

void hang_up(Connection& connection) {
  // The ids are reset once removed, so a second call does not remove an entry twice. The session
  // callback holds a shared pointer to the connection, so the caller must hold one of its own
  // through this call.
  if (connection.session) connection.host.sessions.remove(*connection.session);
  connection.session.reset();
  if (connection.device_link) connection.host.device_links.remove(*connection.device_link);
  connection.device_link.reset();
  if (connection.stop_deadline) connection.stop_deadline->cancel();
  // TLS has to say goodbye before the shutdown below, after which nothing more can be sent.
  if (connection.tls) connection.tls->close_notify();
  error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection.stream.close();
}

void tune_socket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The first probe goes out after 60 idle seconds, then six go unanswered 10 seconds apart: 60 +
  // 6 * 10 = 120 seconds until the peer counts as lost.
  socket.set_option(KeepIdle(60), ignored);
  socket.set_option(KeepInterval(10), ignored);
  socket.set_option(KeepCount(6), ignored);
}

asio::awaitable<void> accept_connections(Host& host, tcp::acceptor& acceptor,
                                         ListenerKind listener) {
  const std::string kind(listener.kind);
  Throttled refusals(1s);
  const auto admit = [&](tcp::socket socket) {
    error_code no_peer;
    const auto peer = socket.remote_endpoint(no_peer);
    // The new socket is not counted yet, as only the Connection constructor does that. With a cap
    // of 100 and 100 open, this one needs a place; below the cap, close_oldest is not called at
    // all.
    if (host.phones_open.load() >= host.max_connections &&
        !host.unauthenticated.close_oldest("to make room for a new one (--max-connections)")) {
      refusals.print(kind + " connection refused: " + std::to_string(host.max_connections) +
                     " connections are open, the most --max-connections allows");
      return;  // the socket closes as it goes
    }
    tune_socket(socket);
    auto connection =
        std::make_shared<Connection>(host, std::move(socket), listener.tls, kind == "browser");
    host.unauthenticated.admit(connection, no_peer ? std::string() : peer.address().to_string());
    connection->session = host.sessions.add([connection] {
      // Posted, so that the close runs on the connection's own executor and not inside the call
      // that announces the stop.
      asio::post(connection->stream.get_executor(), [connection] { close_for_stop(connection); });
    });
    // Without an entry no stop could reach this connection, so it is ended instead of served.
    if (!connection->session) return hang_up(*connection);
    listener.serve(std::move(connection));
  };
  auto accepting = accept_until_stop(
      host, acceptor, [&] { return acceptor.get_executor(); }, "accepting " + kind + "s", admit);
  co_await std::move(accepting);
}

asio::awaitable<void> accept_local(Host& host, asio::local::stream_protocol::acceptor& acceptor,
                                   std::string what, ServeLocal serve) {
  const auto spawn = [&](auto socket) {
    const auto executor = socket.get_executor();
    // Spawned rather than awaited, so one slow local peer does not hold up the next accept.
    asio::co_spawn(executor, serve(host, std::move(socket)), report(what + " connection"));
  };
  auto accepting = accept_until_stop(
      host, acceptor, [&] { return asio::make_strand(host.io); }, what + " accept", spawn);
  co_await std::move(accepting);
}

}  // namespace linkhost
