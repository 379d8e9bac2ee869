/*
 * Builds one request, carries it to a host and reads back the answer it calls for. A body becomes
 * an Exchange in exchange_for or raw_exchange, which refuse what cannot be sent before a
 * connection exists. talk then runs reach against one deadline and, except for a follow, converse
 * against a second. converse writes the frame and loops: probe for a first byte, read a frame,
 * print it, and let the answer kind decide whether to go on. The credential functions stand apart
 * from this path and work on the environment and the file system. Failures travel as Result
 * values, reworded on the way up to name the stage.
 */
#include "phone.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <variant>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/json_reader.hpp"

namespace linkphone {
namespace {

using linkhost::ErrorKind;
using linkhost::use_tuple;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// The last step of both exchange makers. The limit is inclusive: a body of exactly frame_limit
// bytes passes, one byte more fails.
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
  // Null for other kinds of response, so the flag is read from a SendResult alone.
  const auto* sent = std::get_if<link_proto::response::SendResult>(&response);
  return sent && !sent->success;
}

// Needs exactly one JSON value: skip_value must get through it and finish must then find nothing
// left, so `{"k":1} x` is refused although it begins well.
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
    // Adding 1000 and dropping the first digit keeps the leading zeros: 50 ms gives 1050, then
    // "050", and with the trailing zero cut "0.05 seconds".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    // The remainder is not zero here, so there is a digit for the search to stop at.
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
      // Both streaming kinds stop at the first response that is not a delta, an Error included.
      // They part ways when the stream itself ends (ends_cleanly) and in whether talk sets a
      // deadline.
      return is_delta(response);
  }
  return false;
}

// A stream read through with one byte put back: the first byte of a response, read to learn
// whether one begins, is read again as part of its frame. (TLS has no peek.)
template <class Stream>
class Rewound {
 public:
  using executor_type = typename Stream::executor_type;
  // Borrows the stream, which must outlive this object. Reading the stream directly while a byte
  // is held would lose that byte's place in the frame.
  explicit Rewound(Stream& stream) : stream_(stream) {}
  executor_type get_executor() { return stream_.get_executor(); }

  // Waits until the next response begins or the stream ends. True when a byte is there to read,
  // false on a clean end of the stream between frames (a host that closes without a TLS
  // close_notify ends cleanly too: frames carry their own length, so a cut frame is still seen).
  asio::awaitable<Result<bool>> response_begins() {
    // A held byte answers the question by itself. Reading again would overwrite it, and the next
    // frame would lack its first byte.
    if (held_) co_return true;
    char byte = 0;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), use_tuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return false;
    if (ec) co_return fail(Error::io("connection broke: " + ec.message()));
    if (n == 1) held_ = byte;
    co_return n == 1;
  }

  // Hands out the held byte alone when there is one, else passes the read on to the stream. A read
  // of one byte is a legal short read; a caller that needs more asks again and then gets the
  // stream's own bytes.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(linkhost::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, linkhost::error_code ec = {},
                                         std::size_t n = 0) mutable {
          // The lambda runs twice: once to start the operation, once with its result. `started`
          // tells the two apart.
          if (started) return self.complete(ec, n);
          started = true;
          if (!held_) return stream_.async_read_some(buffers, std::move(self));
          // With empty buffers nothing is copied and n is 0, so the byte stays held for the next
          // read.
          n = asio::buffer_copy(buffers, asio::buffer(&*held_, 1));
          if (n == 1) held_.reset();
          // Completion goes through the executor because an Asio operation must not call its
          // handler from inside the function that starts it. The appended values arrive as ec and
          // n of the second run.
          asio::post(asio::append(std::move(self), linkhost::error_code{}, n));
        },
        token, stream_);
  }

 private:
  Stream& stream_;
  // Set by response_begins, emptied once async_read_some has delivered it.
  std::optional<char> held_;
};

// Called only after response_begins has seen a byte, so an end of stream here means a frame was
// cut, not that the host had finished.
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

// Decoding comes first, so a payload with both a missing field and a bad node is reported for the
// field.
[[nodiscard]] Result<Pairing> pairing_from_qr(std::string_view payload) {
  auto qr = link_proto::decode<link_proto::QrPayload>(payload);
  if (!qr) return fail(Error::invalid_data("not a pairing payload: " + qr.error().message));
  const auto node = linkhost::tls::key_from_node_id(qr->node);
  if (!node)
    return fail(
        Error::invalid_data("not a pairing payload: its node is not 64 hexadecimal digits"));
  return Pairing{std::move(qr->token), *node};
}

Result<std::filesystem::path> credential_path(const linkhost::tls::Key& node) {
  namespace fs = std::filesystem;
  const std::string file = linkhost::tls::node_id(node) + ".credential";
  // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return fs::path(config) / "linkphone" / file;
  // HOME must be absolute as well. For either variable an empty value fails the same test, since
  // its first character is the terminator.
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".config" / "linkphone" / file;
  return fail(Error::invalid_data(
      "no place to keep the phone's credential: set HOME or XDG_CONFIG_HOME, or give "
      "--credential FILE"));
}

Result<void> store_credential(const std::filesystem::path& path, std::string_view credential,
                              bool own_directory) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (auto made = linkhost::files::make_dirs(dir); !made) return made;
  // Done before the write, so the credential is not placed in a directory that is still open to
  // others.
  if (own_directory)
    if (auto hidden = linkhost::files::make_private(dir); !hidden) return fail(hidden.error());
  // The line feed makes it an ordinary text file; load_credential trims it off again.
  return linkhost::files::replace_file(path, std::string(credential) + "\n");
}

Result<std::optional<std::string>> load_credential(const std::filesystem::path& path) {
  auto text = linkhost::files::read_file(path);
  // A missing file is a success that holds nothing, which callers can tell from a file that could
  // not be read.
  if (!text && text.error().kind == ErrorKind::not_found) return std::optional<std::string>();
  if (!text) return fail(text.error());
  const std::string credential(linkhost::trim_white_space(*text));
  // Judged after trimming, so only inner white space counts against it: " abc \r\n" gives "abc",
  // while "abc def" is refused. The length limit is 1024 bytes, inclusive.
  const bool one_word = !credential.empty() && credential.size() <= 1024 &&
                        credential.find_first_of(" \t\r\n") == std::string::npos &&
                        linkhost::utf8::valid(credential);
  if (!one_word)
    return fail(Error::invalid_data(path.string() + " holds no credential: pair again"));
  return std::optional<std::string>(credential);
}

// Compares the whole message: one that merely begins with the same words does not count.
bool is_unpaired(const Response& response) {
  const auto* error = std::get_if<link_proto::response::Error>(&response);
  return error && error->message == unpaired_answer;
}

[[nodiscard]] Result<Exchange> exchange_for(const Request& request) {
  // The `checked` declared here hides the function of that name only within this if; the return
  // below calls the function.
  if (const auto* send = std::get_if<link_proto::request::Send>(&request))
    if (auto checked = check_json_text(send->json_payload); !checked) return fail(checked.error());
  std::string body = link_proto::encode(request);
  // Testing the encoded body covers all the text fields of the request at once.
  if (!linkhost::utf8::valid(body))
    return fail(Error::invalid_data("the request holds text that is not valid UTF-8"));
  const bool follow = std::holds_alternative<link_proto::request::DigestFollow>(request);
  return checked(std::move(body), follow ? Answer::follow : Answer::one);
}

// Leaves out the JSON and UTF-8 tests of exchange_for, so malformed text can reach the host and be
// answered there.
[[nodiscard]] Result<Exchange> raw_exchange(std::string text) {
  return checked(std::move(text), Answer::until_not_delta);
}

// Asked only when the stream ended between frames; a cut frame fails earlier, in read_failure.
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

// Tries the resolved addresses in order and returns at the first that connects, leaving the socket
// open. On failure the socket is closed and the error of the latest attempt is reported.
asio::awaitable<Result<void>> connect(tcp::socket& socket, const HostPort& where,
                                      Reachable reachable) {
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(
      where.host, std::to_string(where.port), tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) co_return fail(Error::not_found(resolve_ec.message()));
  // Gives the final error a meaning if the resolver returns an empty list.
  linkhost::error_code last = asio::error::host_not_found;
  std::optional<std::string> off_loopback;  // an address passed over for plain TCP
  bool tried = false;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint = address.endpoint();
    // Decided for each address, not for the name: a name with both loopback and other addresses is
    // still tried on the loopback ones.
    if (reachable == Reachable::loopback_only && !endpoint.address().is_loopback()) {
      off_loopback = endpoint.address().to_string();
      continue;
    }
    tried = true;
    linkhost::error_code ec;
    // Drops the descriptor of a failed earlier attempt; assign refuses a socket that is already
    // open.
    socket.close(ec);
    // Created by hand because SOCK_CLOEXEC sets the flag in the same call. Setting it afterwards
    // would leave a moment in which another thread's fork and exec could inherit the descriptor.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = linkhost::error_code(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    // The socket object owns the descriptor only once assign succeeds, so until then it has to be
    // closed here.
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
  // Given only if no address was tried. When a loopback address was tried and failed, its own
  // error says more.
  if (!tried && off_loopback)
    co_return fail(Error{ErrorKind::permission_denied,
                         "plain TCP is refused to " + *off_loopback +
                             ", which is not a loopback address: the credential would cross the "
                             "network in clear (drop --plaintext, so that TLS is used)"});
  co_return fail(Error::io(last.message()));
}

template <class Stream>
asio::awaitable<Result<Outcome>> converse(Stream& stream, const Exchange& exchange,
                                          const Print& print) {
  auto written = co_await link_proto::write_body(stream, exchange.body);
  // One wrapper serves the whole conversation, since the byte held by response_begins must still
  // be there for read_frame.
  Rewound<Stream> socket(stream);
  if (!written) co_return fail(Error::io("sending the request: " + written.error().message));
  std::size_t responses = 0;
  // Invariant: each pass reads one whole response or ends the exchange; the host decides how
  // many deltas a follow gets, as the stream it follows does.
  for (;;) {
    // Asked before each frame because read_frame alone could not tell a stream that ended properly
    // from one cut short.
    auto begins = co_await socket.response_begins();
    if (!begins) co_return fail(begins.error());
    if (!*begins) {
      if (ends_cleanly(exchange.answer, responses)) co_return Outcome::answered;
      co_return fail(Error::unexpected_eof("the host closed the connection before an answer"));
    }
    auto response = co_await link_proto::read_frame<Response>(socket);
    if (!response) co_return fail(read_failure(response.error()));
    ++responses;
    if (auto printed = print(*response); !printed) co_return fail(printed.error());
    // The last response alone decides the outcome: deltas followed by an Error come out as
    // refused.
    if (!wants_more(exchange.answer, *response))
      co_return is_refusal(*response) ? Outcome::refused : Outcome::answered;
  }
}

// The template's body is visible only here, and the header declares these two as extern. A further
// stream type needs a line in both places.
template asio::awaitable<Result<Outcome>> converse(tcp::socket&, const Exchange&, const Print&);
template asio::awaitable<Result<Outcome>> converse(TlsSocket&, const Exchange&, const Print&);

namespace {

// Connects and, with a `node` key, completes the TLS handshake with a host that holds it.
asio::awaitable<Result<void>> reach(tcp::socket& socket, std::optional<TlsSocket>& tls,
                                    const HostPort& where,
                                    const std::optional<linkhost::tls::Key>& node,
                                    linkhost::tls::HostCheck& check, asio::ssl::context* context) {
  const Reachable reachable = node ? Reachable::any : Reachable::loopback_only;
  auto made = co_await connect(socket, where, reachable);
  if (!made || !node) co_return made;
  // The TLS stream refers to `socket` instead of owning it, so the socket must outlive it.
  // `context` has to be non-null whenever `node` is set; talk fills both together.
  tls.emplace(socket, *context);
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (!ec) co_return Result<void>{};
  // Separates a host with another key from other handshake failures. The kind matters to talk,
  // which passes wrong_peer on as it is.
  if (check.presented != check.expected)
    co_return fail(Error{ErrorKind::wrong_peer,
                         std::string(key_mismatch) + ": paired with node " +
                             linkhost::tls::node_id(check.expected) + ", the host presented " +
                             (check.presented ? "node " + linkhost::tls::node_id(*check.presented)
                                              : std::string("no Ed25519 key"))});
  co_return fail(Error::io("TLS handshake failed: " + ec.message()));
}

}  // namespace

asio::awaitable<Result<Outcome>> talk(const HostPort& where, const Exchange& exchange,
                                      const Print& print, Patience patience,
                                      std::optional<linkhost::tls::Key> node) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::optional<TlsSocket> tls;
  // Shared by the context and reach: the expected key goes in, and the presented one is read back
  // when the handshake fails.
  linkhost::tls::HostCheck check{.expected = node.value_or(linkhost::tls::Key{}), .presented = {}};
  std::optional<asio::ssl::context> context;
  if (node) {
    auto made = linkhost::tls::client_context(check);
    if (!made) co_return fail(made.error());
    context.emplace(std::move(*made));
  }
  asio::steady_timer deadline(executor);
  const std::string shown = linkhost::host_port_text(where);
  // One wait covers name resolution, every connection attempt and the TLS handshake.
  deadline.expires_after(patience.connect);
  auto reaching = reach(socket, tls, where, node, check, context ? &*context : nullptr);
  // The first of the two to finish cancels the other, and index 1 means the timer won. Failures
  // come back as values, not exceptions, so a failed connection also ends the race at once.
  auto connected = co_await (std::move(reaching) || deadline.async_wait(use_tuple));
  if (connected.index() == 1)
    co_return fail(Error{
        ErrorKind::timed_out,
        "cannot connect to " + shown + ": no connection within " + seconds_text(patience.connect)});
  // permission_denied and wrong_peer keep their kinds for the caller; other failures, an
  // unresolved name among them, become io errors. The wrong_peer text gets no prefix because it
  // must start with key_mismatch.
  if (const auto& made = std::get<0>(connected); !made) {
    if (made.error().kind == ErrorKind::permission_denied)
      co_return fail(Error{ErrorKind::permission_denied,
                           "cannot connect to " + shown + ": " + made.error().message});
    if (made.error().kind == ErrorKind::wrong_peer) co_return fail(made.error());
    co_return fail(Error::io("cannot connect to " + shown + ": " + made.error().message));
  }
  auto conversing = tls ? converse(*tls, exchange, print) : converse(socket, exchange, print);
  // Returns before the second deadline is set, so a quiet stream does not time out.
  if (exchange.answer == Answer::follow) co_return co_await std::move(conversing);
  // Reuses the timer with a fresh wait; time spent connecting is not taken from it. It covers
  // writing the request and reading up to the last response.
  deadline.expires_after(patience.answer);
  auto answered = co_await (std::move(conversing) || deadline.async_wait(use_tuple));
  if (answered.index() == 1)
    co_return fail(Error{ErrorKind::timed_out, "no answer from " + shown + " within " +
                                                   seconds_text(patience.answer) +
                                                   " (see --timeout)"});
  co_return std::move(std::get<0>(answered));
}

}  // namespace linkphone
