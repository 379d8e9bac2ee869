// One accepted connection, from a phone or a browser, and the accept loop every listener shares:
// until the host stops, with the pause after a failed accept and its rate-limited line. Phones and
// browsers add the connection cap, the place in the stop's list and the hang-up; the local
// sockets (inbound, control) serve each connection on a strand of its own.
//
//   co_spawn(ex, accept_connections(host, acceptor, {.kind = "phone", .tls = tls, .serve = f}),
//   ...);
//   // f(connection): serve it on the network thread; hang_up(*connection) once it is done.
//   co_spawn(ex, accept_local(host, acceptor, "control", serve_control), ...);
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host.hpp"
#include "link/streams.hpp"

namespace linkhost {

// A request that is still being answered when the host begins to stop has this long to finish
// before its connection is closed.
inline constexpr std::chrono::milliseconds stop_grace = std::chrono::seconds(5);

// One connection, touched only on the network thread (one thread runs host.io, so connections
// need no strand). It holds a place among the host's open connections for as long as it exists.
// Whatever serves it binds its task to `cancel`, so that closing it also ends the waits of that
// task (a drain waiting for its device, a request waiting for a `vorn` slot).
struct Connection {
  // TLS over the socket when `tls` is given; `browser` for the web listener's.
  Connection(Host& host, asio::ip::tcp::socket socket, asio::ssl::context* tls,
             bool browser = false);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Host& host;
  const bool browser;
  PhoneStream stream;
  std::optional<TlsPhoneStream> tls;         // over `stream`, unless the listener serves plaintext
  std::optional<std::uint64_t> session;      // its entry in host.sessions
  std::optional<std::uint64_t> device_link;  // its entry in host.device_links
  bool answering = false;                // a request is being served
  bool closed = false;                   // closed by the host: its task's failures are expected
  bool counted = true;  // counts in host.phones_open (until closed to make room for a new one)
  // Its place among the connections without a valid credential yet; none once it presented one.
  std::optional<Unauthenticated::Place> unauthenticated;
  asio::cancellation_signal cancel;      // the serving task's cancellation
  // Set when the host stops while a request is being answered: closes the connection once the
  // stop grace has passed.
  std::unique_ptr<asio::steady_timer> stop_deadline;
};

// Closes the connection now and, when it is answering, cancels the waits of its task; the task
// then ends and hangs up.
void close_now(Connection& connection);

// For a stop: closes the connection at once when it waits for a request; else lets the request be
// answered (whoever serves it then sees host.stopping and hangs up), but no longer than the stop
// grace.
void close_for_stop(const std::shared_ptr<Connection>& connection);

// Ends the connection: out of the stop's list, TLS closed, socket shut down and closed.
void hang_up(Connection& connection);

// No delay for small writes, and TCP keep-alive: a peer whose network vanished without a word is
// noticed after about two minutes of silence, also while no request is in progress.
void tune_socket(asio::ip::tcp::socket& socket);

struct ListenerKind {
  std::string_view kind;    // "phone", "browser": in the lines written about it
  asio::ssl::context* tls;  // TLS for each connection, or nothing
  std::function<void(std::shared_ptr<Connection>)> serve;  // takes each admitted connection
};

// Accepts until the host stops. Each connection enters host.unauthenticated until its requests
// present a valid credential. A connection beyond host.max_connections (phones and browsers
// together) takes the place of the oldest one without a credential, or when there is none is
// closed at once and reported on standard error at most once a second; after a failed accept the
// loop pauses a moment. Each admitted connection is tuned, entered in the
// stop's list and handed to `listener.serve`.
asio::awaitable<void> accept_connections(Host& host, asio::ip::tcp::acceptor& acceptor,
                                         ListenerKind listener);

// Accepts on a local socket until the host stops, each connection served by `serve` on a strand
// of its own; after a failed accept the loop pauses a moment. `what` names the socket in the lines
// written ("inbound", "control").
using ServeLocal =
    std::function<asio::awaitable<void>(Host&, asio::local::stream_protocol::socket)>;
asio::awaitable<void> accept_local(Host& host, asio::local::stream_protocol::acceptor& acceptor,
                                   std::string what, ServeLocal serve);

}  // namespace linkhost
