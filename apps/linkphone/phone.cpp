#include "phone.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <variant>

#include "base/asio.hpp"
#include "base/utf8.hpp"
#include "link_proto/frame.hpp"
#include "link_proto/json.hpp"
#include "link_proto/json_reader.hpp"

namespace linkphone {
namespace {

using linkhost::ErrorKind;
using linkhost::use_tuple;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

[[nodiscard]] Result<Exchange> checked(std::string body, Answer answer) {
  if (body.size() > link_proto::frame_limit)
    return fail(Error::invalid_data("the request is " + std::to_string(body.size()) +
                                    " bytes, above the frame limit of " +
                                    std::to_string(link_proto::frame_limit)));
  return Exchange{std::move(body), answer};
}

bool is_delta(const Response& response) {
  return std::holds_alternative<link_proto::response::DigestDelta>(response);
}

// An Error, or a send the network did not take.
bool is_refusal(const Response& response) {
  if (std::holds_alternative<link_proto::response::Error>(response)) return true;
  const auto* sent = std::get_if<link_proto::response::SendResult>(&response);
  return sent && !sent->success;
}

[[nodiscard]] Result<void> check_json_text(std::string_view text) {
  link_proto::JsonReader reader(text);
  if (reader.skip_value() && reader.finish()) return {};
  return fail(Error::invalid_data("the --json payload is not JSON text: " + reader.error()));
}

// "10 seconds", "0.5 seconds".
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + (ms == 1000 ? " second" : " seconds");
}

// Whether the next response may follow `response` in an exchange read as `answer`.
bool wants_more(Answer answer, const Response& response) {
  switch (answer) {
    case Answer::one:
      return false;
    case Answer::follow:
    case Answer::until_not_delta:
      return is_delta(response);
  }
  return false;
}

// Waits until the next response begins or the stream ends, consuming nothing. True when a byte
// is there to read, false on a clean end of the stream between frames.
asio::awaitable<Result<bool>> response_begins(tcp::socket& socket) {
  char byte = 0;
  auto [ec, n] =
      co_await socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, use_tuple);
  if (ec == asio::error::eof) co_return false;
  if (ec) co_return fail(Error::io("connection broke: " + ec.message()));
  co_return n == 1;
}

Error read_failure(const Error& error) {
  switch (error.kind) {
    case ErrorKind::unexpected_eof:
      return Error::unexpected_eof("the host closed the connection in the middle of a response");
    case ErrorKind::invalid_data:
    case ErrorKind::too_large:
      return Error::invalid_data("bad response from the host: " + error.message);
    default:
      return Error::io("connection broke: " + error.message);
  }
}

}  // namespace

[[nodiscard]] Result<std::string> token_from_qr(std::string_view payload) {
  auto qr = link_proto::decode<link_proto::QrPayload>(payload);
  if (!qr) return fail(Error::invalid_data("not a pairing payload: " + qr.error().message));
  return std::move(qr->token);
}

[[nodiscard]] Result<Exchange> exchange_for(const Request& request) {
  if (const auto* send = std::get_if<link_proto::request::Send>(&request))
    if (auto checked = check_json_text(send->json_payload); !checked) return fail(checked.error());
  std::string body = link_proto::encode(request);
  if (!linkhost::utf8::valid(body))
    return fail(Error::invalid_data("the request holds text that is not valid UTF-8"));
  const bool follow = std::holds_alternative<link_proto::request::DigestFollow>(request);
  return checked(std::move(body), follow ? Answer::follow : Answer::one);
}

[[nodiscard]] Result<Exchange> raw_exchange(std::string text) {
  return checked(std::move(text), Answer::until_not_delta);
}

bool ends_cleanly(Answer answer, std::size_t responses) {
  switch (answer) {
    case Answer::one:
      return false;
    case Answer::follow:
      return true;
    case Answer::until_not_delta:
      return responses > 0;
  }
  return false;
}

asio::awaitable<Result<void>> connect(tcp::socket& socket, const HostPort& where) {
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(
      where.host, std::to_string(where.port), tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) co_return fail(Error::not_found(resolve_ec.message()));
  linkhost::error_code last = asio::error::host_not_found;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint = address.endpoint();
    linkhost::error_code ec;
    socket.close(ec);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = linkhost::error_code(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [connect_ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!connect_ec) co_return Result<void>{};
    last = connect_ec;
  }
  linkhost::error_code ignored;
  socket.close(ignored);
  co_return fail(Error::io(last.message()));
}

asio::awaitable<Result<Outcome>> converse(tcp::socket& socket, const Exchange& exchange,
                                          const Print& print) {
  auto written = co_await link_proto::write_body(socket, exchange.body);
  if (!written) co_return fail(Error::io("sending the request: " + written.error().message));
  std::size_t responses = 0;
  // Invariant: each pass reads one whole response or ends the exchange; the host decides how
  // many deltas a follow gets, as the stream it follows does.
  for (;;) {
    auto begins = co_await response_begins(socket);
    if (!begins) co_return fail(begins.error());
    if (!*begins) {
      if (ends_cleanly(exchange.answer, responses)) co_return Outcome::answered;
      co_return fail(Error::unexpected_eof("the host closed the connection before an answer"));
    }
    auto response = co_await link_proto::read_frame<Response>(socket);
    if (!response) co_return fail(read_failure(response.error()));
    ++responses;
    if (auto printed = print(*response); !printed) co_return fail(printed.error());
    if (!wants_more(exchange.answer, *response))
      co_return is_refusal(*response) ? Outcome::refused : Outcome::answered;
  }
}

asio::awaitable<Result<Outcome>> talk(const HostPort& where, const Exchange& exchange,
                                      const Print& print, Patience patience) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer deadline(executor);
  const std::string shown = linkhost::host_port_text(where);
  deadline.expires_after(patience.connect);
  auto connecting = connect(socket, where);
  auto connected = co_await (std::move(connecting) || deadline.async_wait(use_tuple));
  if (connected.index() == 1)
    co_return fail(Error{
        ErrorKind::timed_out,
        "cannot connect to " + shown + ": no connection within " + seconds_text(patience.connect)});
  if (const auto& made = std::get<0>(connected); !made)
    co_return fail(Error::io("cannot connect to " + shown + ": " + made.error().message));
  if (exchange.answer == Answer::follow) {
    auto following = converse(socket, exchange, print);
    co_return co_await std::move(following);
  }
  deadline.expires_after(patience.answer);
  auto conversing = converse(socket, exchange, print);
  auto answered = co_await (std::move(conversing) || deadline.async_wait(use_tuple));
  if (answered.index() == 1)
    co_return fail(Error{ErrorKind::timed_out, "no answer from " + shown + " within " +
                                                   seconds_text(patience.answer) +
                                                   " (see --timeout)"});
  co_return std::move(std::get<0>(answered));
}

}  // namespace linkphone
