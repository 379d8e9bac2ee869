// The phone's end of the link, as linkphone uses it: where the host is, the token and node id a
// pairing payload carries, and one exchange over a TLS connection checked against the node id
// (or plain TCP to a plaintext host): a request frame out, the responses it calls for back, each
// wait within its time.
//
//   auto exchange = exchange_for(Request{request::Ping{token}});               // Result<Exchange>
//   auto outcome = co_await talk(where, *exchange, print_response, {}, key);  // Result<Outcome>
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/host_port.hpp"
#include "proto/records.hpp"
#include "tls/tls.hpp"

namespace linkphone {

using link_proto::Request;
using link_proto::Response;
using linkhost::Error;
using linkhost::fail;
using linkhost::HostPort;
using linkhost::Result;

// The credentials of a QR payload text (the compact JSON the host shows for pairing): its token
// and the host's key, its node id.
struct Pairing {
  std::string token;
  linkhost::tls::Key node{};
};
[[nodiscard]] Result<Pairing> pairing_from_qr(std::string_view payload);

// The device credential a pairing gave this phone, kept owner-only between runs: one file per
// host, named by its node id, in $XDG_CONFIG_HOME/linkphone (default ~/.config/linkphone).
//
//   auto path = credential_path(node);                 // Result<std::filesystem::path>
//   auto kept = store_credential(*path, credential, true);  // file 0600, directory 0700
//   auto credential = load_credential(*path);          // nothing when there is none
[[nodiscard]] Result<std::filesystem::path> credential_path(const linkhost::tls::Key& node);

// Writes `credential` to `path` so that a crash leaves the old or the new one whole: a private
// temporary file beside it, renamed over it. Missing directories are made 0700; with
// `own_directory` (linkphone's own, not one the person chose) the file's directory is made
// private too when others could look into it.
[[nodiscard]] Result<void> store_credential(const std::filesystem::path& path,
                                            std::string_view credential, bool own_directory);

// The credential kept at `path`; nothing when there is no such file. A file that holds no
// credential (empty, or text that cannot be one) is an error naming it.
[[nodiscard]] Result<std::optional<std::string>> load_credential(const std::filesystem::path& path);

// The message of a host that no longer knows this phone's credential, and what linkphone says.
inline constexpr std::string_view unpaired_answer = "unauthorized: this device was unpaired";
inline constexpr std::string_view unpaired_advice =
    "this phone was unpaired by the host; pair again";

// Whether `response` tells that this phone was unpaired.
bool is_unpaired(const Response& response);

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

// Which of the addresses a name resolves to a connection may go to.
enum class Reachable {
  any,
  loopback_only,  // plain TCP: a credential in clear never leaves the machine
};

// Opens `socket` (close-on-exec) and connects it to the first address of `where` that accepts,
// among those `reachable` allows. When `where` names no allowed address, fails with
// permission_denied and says why, without connecting anywhere.
asio::awaitable<Result<void>> connect(asio::ip::tcp::socket& socket, const HostPort& where,
                                      Reachable reachable);

// The phone's TLS connection over a connected socket.
using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket&>;

// Writes the exchange's body as one frame on the connected `stream`, then reads responses as its
// `answer` says and hands each to `print`. Nothing past the answer is read, so a host that keeps
// the connection open does not hold the exchange up. Fails when the request cannot be written,
// a response cannot be read or decoded, or the stream ends where ends_cleanly says it must not.
// Instantiated for plain TCP and TlsSocket.
template <class Stream>
asio::awaitable<Result<Outcome>> converse(Stream& stream, const Exchange& exchange,
                                          const Print& print);
extern template asio::awaitable<Result<Outcome>> converse(asio::ip::tcp::socket&, const Exchange&,
                                                          const Print&);
extern template asio::awaitable<Result<Outcome>> converse(TlsSocket&, const Exchange&,
                                                          const Print&);

// The message of a phone that reached a host whose key is not the one it paired with.
inline constexpr std::string_view key_mismatch = "host key does not match the paired node id";

// How long the phone waits for the host.
struct Patience {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // From the request's sending to the end of its answer; a follow waits as long as the host
  // streams, whatever this says.
  std::chrono::milliseconds answer = std::chrono::seconds(60);
};

// Connects to `where` and runs the exchange over that connection: the one way linkphone talks
// to a host. With a `node` key the connection is TLS 1.3, and the exchange goes ahead only when
// the host's certificate carries that key (else an error of kind wrong_peer that starts with
// key_mismatch and names both node ids); without one it is plain TCP, for a plaintext host, and
// only to a loopback address (else a permission_denied error, before any connection). Fails
// as converse does, and with a timed_out error that names the wait when the connection (and
// handshake) is not made within `patience.connect` or the answer has not come within
// `patience.answer`.
asio::awaitable<Result<Outcome>> talk(const HostPort& where, const Exchange& exchange,
                                      const Print& print, Patience patience,
                                      std::optional<linkhost::tls::Key> node);

}  // namespace linkphone
