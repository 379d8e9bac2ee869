// The connection types a phone request is served over, and the instantiations of serve_request
// for them. Only code that serves one of these streams includes this, so that the request core
// alone needs neither Beast's WebSocket nor OpenSSL.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/asio.hpp"
#include "link/serve.hpp"
#include "net/message_stream.hpp"
#include "net/timed_stream.hpp"
#include "net/tls_stream.hpp"

namespace linkhost {

// The connections served: TCP for phones (TLS over it unless the host serves plaintext on
// loopback), Unix-domain streams for tests and local peers.
using PhoneStream = TimedStream<asio::ip::tcp>;
using TlsPhoneStream = tls::Stream<PhoneStream>;
using LocalStream = TimedStream<asio::local::stream_protocol>;
// A browser's page: a WebSocket over TCP or TLS, its binary messages carrying the link's bytes.
using WebSocketStream = boost::beast::websocket::stream<PhoneStream&>;
using WebPhoneStream = MessageStream<WebSocketStream>;
using TlsWebSocketStream = boost::beast::websocket::stream<TlsPhoneStream&>;
using TlsWebPhoneStream = MessageStream<TlsWebSocketStream>;

extern template asio::awaitable<bool> serve_request(const LinkState&, PhoneStream&, PhoneStream&,
                                                    const Serving&, const Caller*);
extern template asio::awaitable<bool> serve_request(const LinkState&, TlsPhoneStream&,
                                                    TlsPhoneStream&, const Serving&, const Caller*);
extern template asio::awaitable<bool> serve_request(const LinkState&, LocalStream&, LocalStream&,
                                                    const Serving&, const Caller*);
extern template asio::awaitable<bool> serve_request(const LinkState&, WebPhoneStream&,
                                                    WebPhoneStream&, const Serving&, const Caller*);
extern template asio::awaitable<bool> serve_request(const LinkState&, TlsWebPhoneStream&,
                                                    TlsWebPhoneStream&, const Serving&, const Caller*);

}  // namespace linkhost
