#include "phones.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "base/host_port.hpp"
#include "base/log.hpp"
#include "link/serve.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

asio::awaitable<void> serve_phone(Host& host, tcp::socket connection) {
  auto socket = std::make_shared<tcp::socket>(std::move(connection));
  if (const auto key = host.sessions.add(closer(socket))) {
    // GCC 12 miscompiles a co_await in a loop condition at -O2: await in the body instead.
    for (bool in_step = true; in_step;)
      in_step = co_await serve_request(host.state, *socket, *socket, host.workers.get_executor());
    host.sessions.remove(*key);
  }
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return host_port_text({endpoint.address().to_string(), endpoint.port()});
}

Result<std::unique_ptr<tcp::acceptor>> listen_phones(Host& host, const std::string& address) {
  auto where = parse_host_port(address, PortZero::allowed);
  if (!where) return fail(where.error());
  tcp::resolver resolver(host.io);
  error_code ec;
  auto results = resolver.resolve(where->host, std::to_string(where->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return fail(Error::io("cannot resolve " + where->host + ": " + ec.message()));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(host.io));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + address + ": " + ec.message()));
  return acceptor;
}

asio::awaitable<void> accept_phones(Host& host, tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(host.io), use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      // Out of descriptors and the like: say so and try again shortly.
      print_line("accept failed: " + ec.message());
      pause.expires_after(100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_phone(host, std::move(socket)), report("phone connection"));
  }
}

}  // namespace linkhost
