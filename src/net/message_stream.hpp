// A WebSocket as a byte stream: the payloads of its binary messages, in order, read as one stream
// of bytes, and every write sent as one binary message. A browser's page speaks the link's
// length-prefixed frames over it exactly as a phone does over TCP, so serve_request serves it
// like any other connection. A text message ends the stream with an error. Reads go straight to
// the WebSocket's own bounded buffer (its read_message_max); writes are sent as they are given.
// Its lowest layer, as beast::get_lowest_layer finds it, is the WebSocket's own lowest layer,
// where the deadlines are set.
//
//   websocket::stream<PhoneStream> ws(std::move(stream));
//   co_await ws.async_accept(request, use_tuple);
//   MessageStream bytes(ws);
//   co_await serve_request(state, bytes, bytes, serving);
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/asio.hpp"
#include "net/timed_stream.hpp"
#include "net/tls_stream.hpp"

namespace linkhost {

template <class WebSocket>
class MessageStream {
 public:
  using executor_type = typename WebSocket::executor_type;

  explicit MessageStream(WebSocket& ws) : ws_(&ws) {}

  executor_type get_executor() { return ws_->get_executor(); }
  WebSocket& next_layer() { return *ws_; }

  // Reads some payload bytes of the current or the next message (control frames are answered
  // on the way). A text message fails with websocket::error::bad_data_frame.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            // The byte kept by async_wait_input is handed over from the executor, not inline.
            if (held_) return asio::post(ws_->get_executor(), std::move(self));
            return ws_->async_read_some(buffers, std::move(self));
          }
          if (held_)
            n = take_held(buffers);
          else if (!ec && ws_->got_text()) {
            ec = boost::beast::websocket::error::bad_data_frame;
            n = 0;
          }
          self.complete(ec, n);
        },
        token, *ws_);
  }

  // Completes once a byte of payload has arrived; the byte is kept for the next read. So a
  // connection can wait for its next request without a deadline on the request itself.
  template <class Token>
  auto async_wait_input(Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (held_) return self.complete(error_code{}, 1);
          if (!started || (!ec && n == 0)) {  // an empty message: wait for the next
            started = true;
            return async_read_some(asio::buffer(&byte_, 1), std::move(self));
          }
          held_ = !ec;
          self.complete(ec, n);
        },
        token, *ws_);
  }

  // What can be read without waiting: only the byte async_wait_input kept. Frame reading takes
  // it this way before it waits for more.
  template <class MutableBuffers>
  std::size_t try_read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = held_ ? error_code{} : error_code(asio::error::would_block);
    return held_ ? take_held(buffers) : 0;
  }
  template <class ConstBuffers>
  std::size_t try_write_some(const ConstBuffers&, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }

  // Sends `buffers` whole as one binary message.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return ws_->async_write(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  std::size_t take_held(const MutableBuffers& buffers) {
    if (asio::buffer_size(buffers) == 0) return 0;
    held_ = false;
    return asio::buffer_copy(buffers, asio::buffer(&byte_, 1));
  }

  WebSocket* ws_;
  bool held_ = false;
  char byte_ = 0;
};

// How a WebSocket over a TimedStream ends its connection once the closing handshake is done: the
// sending side is shut and the socket closed, without waiting for the peer.
template <class Protocol>
void teardown(boost::beast::role_type, TimedStream<Protocol>& stream, error_code& ec) {
  ec = {};
  error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  stream.close();
}

// How a WebSocket over a TimedStream closes it when it gives up on the connection.
template <class Protocol>
void beast_close_socket(TimedStream<Protocol>& stream) {
  stream.close();
}

template <class Protocol, class Handler>
void async_teardown(boost::beast::role_type role, TimedStream<Protocol>& stream,
                    Handler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(),
             boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

// The same over TLS: a close_notify first, so that the browser can tell the end from a cut.
template <class Next>
void teardown(boost::beast::role_type role, tls::Stream<Next>& stream, error_code& ec) {
  stream.close_notify();
  teardown(role, stream.next_layer(), ec);
}

template <class Next>
void beast_close_socket(tls::Stream<Next>& stream) {
  stream.next_layer().close();
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, tls::Stream<Next>& stream, Handler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(),
             boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace linkhost
