// The phone's end of the link, as linkphone uses it: where the host is, the token a pairing
// payload carries, and one exchange over a TCP connection (a request frame out, the responses
// it calls for back), each wait within its time.
//
//   auto exchange = exchange_for(Request{request::Ping{token}});          // Result<Exchange>
//   auto outcome = co_await talk(where, *exchange, print_response, {});  // Result<Outcome>
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/host_port.hpp"
#include "link_proto/records.hpp"

namespace linkphone {

using link_proto::Request;
using link_proto::Response;
using linkhost::Error;
using linkhost::fail;
using linkhost::HostPort;
using linkhost::Result;

// The pairing token of a QR payload text (the compact JSON the host shows for pairing).
[[nodiscard]] Result<std::string> token_from_qr(std::string_view payload);

// How the responses to a request are read.
enum class Answer {
  one,              // exactly one response
  follow,           // digest deltas until the host ends the stream; an Error ends it too
  until_not_delta,  // responses until one that is not a digest delta, or the end of the stream
};

// One request body as it goes on the wire, and how its answer is read.
struct Exchange {
  std::string body;
  Answer answer = Answer::one;
};

// The exchange that sends `request`: a DigestFollow is followed, every other request has one
// response. Fails when a text of the request is not UTF-8, a Send's payload is not JSON text or
// the body exceeds the frame limit.
[[nodiscard]] Result<Exchange> exchange_for(const Request& request);

// The exchange that sends `text` as the body unchanged, valid JSON or not, reading responses
// until one is not a digest delta. Fails when `text` exceeds the frame limit.
[[nodiscard]] Result<Exchange> raw_exchange(std::string text);

// Whether a stream that ends after `responses` responses ends the exchange properly: a follow
// always does, a raw exchange once anything arrived, a one-response exchange never (its answer
// would have ended it).
bool ends_cleanly(Answer answer, std::size_t responses);

// What an exchange came to: its (last) response was an answer, or it was an Error or a send
// that did not succeed.
enum class Outcome { answered, refused };

// Receives each response in arrival order; an error ends the exchange with that error.
using Print = std::function<Result<void>(const Response&)>;

// Opens `socket` (close-on-exec) and connects it to the first address of `where` that accepts.
asio::awaitable<Result<void>> connect(asio::ip::tcp::socket& socket, const HostPort& where);

// Writes the exchange's body as one frame on the connected `socket`, then reads responses as its
// `answer` says and hands each to `print`. Nothing past the answer is read, so a host that keeps
// the connection open does not hold the exchange up. Fails when the request cannot be written,
// a response cannot be read or decoded, or the stream ends where ends_cleanly says it must not.
asio::awaitable<Result<Outcome>> converse(asio::ip::tcp::socket& socket, const Exchange& exchange,
                                          const Print& print);

// How long the phone waits for the host.
struct Patience {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // From the request's sending to the end of its answer; a follow waits as long as the host
  // streams, whatever this says.
  std::chrono::milliseconds answer = std::chrono::seconds(60);
};

// Connects to `where` and runs the exchange over that connection: the one way linkphone talks
// to a host. Fails as converse does, and with a timed_out error that names the wait when the
// connection is not made within `patience.connect` or the answer has not come within
// `patience.answer`.
asio::awaitable<Result<Outcome>> talk(const HostPort& where, const Exchange& exchange,
                                      const Print& print, Patience patience);

}  // namespace linkphone
