#include "phones.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "base/host_port.hpp"
#include "base/log.hpp"
#include "device_links.hpp"
#include "link/streams.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

asio::awaitable<bool> answer(std::shared_ptr<Connection> phone) {
  Host& host = phone->host;
  phone->answering = true;
  Caller caller = caller_of(host.device_links, phone);
  auto serving =
      phone->tls ? serve_request(host.state, *phone->tls, *phone->tls, host.serving, &caller)
                 : serve_request(host.state, phone->stream, phone->stream, host.serving, &caller);
  const bool in_step = co_await std::move(serving);
  phone->answering = false;
  co_return in_step;
}

void await_request(std::shared_ptr<Connection> phone);

// Serves the request that has begun to arrive in a coroutine of its own, then waits for the next.
void serve_next(std::shared_ptr<Connection> phone) {
  auto& cancel = phone->cancel;
  asio::co_spawn(phone->stream.get_executor(), answer(phone),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [phone](std::exception_ptr failure, bool in_step) mutable {
                       if (failure && !phone->closed)
                         log_failure(phone->host, "connection",
                                     "phone connection failed: " + describe_failure(failure));
                       if (failure || !in_step) return hang_up(*phone);
                       await_request(std::move(phone));
                     }));
}

// Whether TLS holds bytes of the connection already read from the socket: a request that came
// with the previous one is there, and the socket may never become readable for it.
bool tls_holds_input(const Connection& phone) {
  return phone.tls && phone.tls->holds_input();
}

// Waits until the next request begins to arrive, then serves it and waits again, until the
// connection is out of step, idle past the idle timeout, closed, or the host stops. While the
// connection is idle only the socket is watched: no coroutine, no read and no buffer is held.
void await_request(std::shared_ptr<Connection> phone) {
  Host& host = phone->host;
  if (host.stopping) return hang_up(*phone);
  phone->stream.expires_after(host.idle_timeout);
  if (tls_holds_input(*phone)) return serve_next(std::move(phone));
  PhoneStream& stream = phone->stream;
  stream.async_wait(tcp::socket::wait_read, [phone = std::move(phone)](error_code silent) {
    if (silent) return hang_up(*phone);
    serve_next(phone);
  });
}

// The TLS handshake, within the frame timeout; then the connection waits for its first request.
void greet(std::shared_ptr<Connection> phone) {
  phone->stream.expires_after(phone->host.serving.frame_timeout);
  TlsPhoneStream& tls = *phone->tls;
  tls.async_handshake(asio::ssl::stream_base::server, [phone](error_code ec) mutable {
    if (ec) {
      if (!phone->host.stopping) phone->host.handshake_failures.add(ec.message());
      return hang_up(*phone);
    }
    await_request(std::move(phone));
  });
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return host_port_text({endpoint.address().to_string(), endpoint.port()});
}

Result<std::unique_ptr<tcp::acceptor>> bind_acceptor(Host& host, const std::string& address) {
  auto where = parse_host_port(address, PortZero::allowed);
  if (!where) return fail(where.error());
  tcp::resolver resolver(host.io);
  error_code ec;
  auto results = resolver.resolve(where->host, std::to_string(where->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return fail(Error::io("cannot resolve " + where->host + ": " + ec.message()));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(host.io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + address + ": " + ec.message()));
  return acceptor;
}

Result<std::unique_ptr<tcp::acceptor>> listen_phones(Host& host, const std::string& address) {
  auto acceptor = bind_acceptor(host, address);
  if (!acceptor) return acceptor;
  if (!host.tls && !(*acceptor)->local_endpoint().address().is_loopback())
    return fail(Error::invalid_data(
        "--plaintext is accepted only with a loopback --listen address (127.0.0.1, ::1): "
        "without TLS the pairing token and every message would cross the network in clear, and "
        "phones could not check the host; " +
        address + " is not loopback, so drop --plaintext or listen on 127.0.0.1"));
  return acceptor;
}

asio::awaitable<void> accept_phones(Host& host, tcp::acceptor& acceptor) {
  auto tls = host.tls ? &*host.tls : nullptr;
  auto accepting = accept_connections(
      host, acceptor, {.kind = "phone", .tls = tls, .serve = [](std::shared_ptr<Connection> phone) {
                         if (phone->tls)
                           greet(std::move(phone));
                         else
                           await_request(std::move(phone));
                       }});
  co_await std::move(accepting);
}

void HandshakeFailures::add(std::string_view reason) {
  ++count_;
  last_reason_ = reason;
  Log::standard_error()->note("handshake", "TLS handshake failed: " + last_reason_);
  const auto now = std::chrono::steady_clock::now();
  if (!last_report_ || now - *last_report_ >= 1min) return report();
  if (report_due_) return;
  report_due_ = true;
  timer_.expires_at(*last_report_ + 1min);
  timer_.async_wait([this](error_code ec) {
    if (!ec) report();
  });
}

void HandshakeFailures::report() {
  report_due_ = false;
  if (count_ == 0) return;
  last_report_ = std::chrono::steady_clock::now();
  print_line("TLS handshake" + std::string(count_ == 1 ? "" : "s") + " with " +
             std::to_string(count_) + " " + kind_ + " connection" + (count_ == 1 ? "" : "s") +
             " failed (the last: " + last_reason_ + ")");
  count_ = 0;
}

void HandshakeFailures::stop() {
  timer_.cancel();
  report();
}

}  // namespace linkhost
