// A server-side TLS stream run by OpenSSL straight on the socket's descriptor, over a stream with
// deadlines (TimedStream). Unlike asio::ssl::stream it keeps no buffers of its own and no BIO
// pair: with SSL_MODE_RELEASE_BUFFERS an idle connection holds little more than OpenSSL's
// connection state, and a read or write that can be done at once costs no trip through the event
// loop. When OpenSSL must wait, the operation waits for the socket within the deadline of that
// side of the lower stream. One read and one write may be pending at once, on one thread.
//
//   tls::Stream<PhoneStream> tls(stream, context);   // `stream` outlives it
//   co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
//   co_await link_proto::read_frame<Request>(tls);
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cerrno>
#include <memory>
#include <string>

#include "base/asio.hpp"

namespace linkhost::tls {

namespace detail {

struct FreeSsl {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What an OpenSSL call came to: done, or to be tried again once the socket is ready to read or
// to write, or failed with `ec`.
enum class Step { done, wait_read, wait_write, failed };

// The step an OpenSSL call's result `ret` means, its error as an error code.
Step step_of(SSL* ssl, int ret, error_code& ec);

}  // namespace detail

template <class Next>
class Stream {
 public:
  using executor_type = typename Next::executor_type;

  Stream(Next& next, asio::ssl::context& context)
      : next_(&next), ssl_(SSL_new(context.native_handle())) {
    if (!ssl_) return;
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(ssl_.get(), static_cast<int>(next.socket().native_handle()));
  }

  executor_type get_executor() { return next_->get_executor(); }
  Next& next_layer() { return *next_; }  // so that beast::get_lowest_layer finds the deadlines
  SSL* native_handle() { return ssl_.get(); }

  // Whether bytes already read from the socket wait in OpenSSL: a reader must look at them
  // before waiting for the socket.
  bool holds_input() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

  // Tells the peer, without waiting, that nothing more follows (a TLS close_notify), so that it
  // can tell the end from a cut; nothing after a failure, or when the socket takes no more.
  void close_notify() {
    if (usable() && SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
  }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (ssl_) {
      if (type == asio::ssl::stream_base::server)
        SSL_set_accept_state(ssl_.get());
      else
        SSL_set_connect_state(ssl_.get());
    }
    return run<void(error_code)>(
        [this](error_code& ec) -> std::pair<detail::Step, std::size_t> {
          if (!usable()) return closed(ec);
          ERR_clear_error();
          return {noted(detail::step_of(ssl_.get(), SSL_do_handshake(ssl_.get()), ec)), 0};
        },
        std::forward<Token>(token));
  }

  template <class Buffers>
  std::size_t try_read_some(const Buffers& buffers, error_code& ec) {
    return tried(read_once(first_of(buffers), ec), ec);
  }
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, error_code& ec) {
    const Linear linear(buffers);
    return tried(write_once(linear.buffer, ec), ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return run<void(error_code, std::size_t)>(
        [this, buffer = first_of(buffers)](error_code& ec) { return read_once(buffer, ec); },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return run<void(error_code, std::size_t)>(
        [this, linear = std::make_shared<Linear>(buffers)](error_code& ec) {
          return write_once(linear->buffer, ec);
        },
        std::forward<Token>(token));
  }

 private:
  using Tried = std::pair<detail::Step, std::size_t>;

  // Gathered buffers become one buffer, so that a frame's prefix and body go out in one record;
  // what does not fit a record is left for the next write.
  struct Linear {
    template <class Buffers>
    explicit Linear(const Buffers& buffers) {
      auto it = asio::buffer_sequence_begin(buffers);
      const auto end = asio::buffer_sequence_end(buffers);
      while (it != end && asio::const_buffer(*it).size() == 0)
        ++it;
      if (it == end) return;
      const asio::const_buffer first(*it);
      if (std::next(it) == end || first.size() >= record_size) {
        buffer = first;
        return;
      }
      copy.resize(std::min(asio::buffer_size(buffers), record_size));
      copy.resize(asio::buffer_copy(asio::buffer(copy), buffers));
      buffer = asio::buffer(copy);
    }
    static constexpr std::size_t record_size = 16 * 1024;
    std::string copy;
    asio::const_buffer buffer;
  };

  template <class Buffers>
  static asio::mutable_buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (asio::mutable_buffer(*it).size() > 0) return *it;
    return {};
  }

  // Whether OpenSSL may use the descriptor: once the lower stream is closed (a deadline, a stop)
  // the number may already belong to another connection.
  bool usable() { return ssl_ && !failed_ && next_->socket().is_open(); }

  Tried closed(error_code& ec) {
    ec = asio::error::bad_descriptor;
    return {detail::Step::failed, 0};
  }

  Tried read_once(asio::mutable_buffer buffer, error_code& ec) {
    if (!usable()) return closed(ec);
    if (buffer.size() == 0) return {detail::Step::done, 0};
    std::size_t n = 0;
    ERR_clear_error();
    const int ret = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    return {noted(detail::step_of(ssl_.get(), ret, ec)), n};
  }
  Tried write_once(asio::const_buffer buffer, error_code& ec) {
    if (!usable()) return closed(ec);
    if (buffer.size() == 0) return {detail::Step::done, 0};
    std::size_t n = 0;
    ERR_clear_error();
    const int ret = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    return {noted(detail::step_of(ssl_.get(), ret, ec)), n};
  }

  // Notes a failure: OpenSSL must not be asked to shut down after one.
  detail::Step noted(detail::Step step) {
    if (step == detail::Step::failed) failed_ = true;
    return step;
  }

  // A try that must wait is would_block.
  static std::size_t tried(Tried result, error_code& ec) {
    if (result.first == detail::Step::wait_read || result.first == detail::Step::wait_write)
      ec = asio::error::would_block;
    return result.second;
  }

  // Runs `attempt` until it is done or fails, waiting for the socket as it asks in between.
  template <class Signature, class Attempt, class Token>
  auto run(Attempt attempt, Token&& token) {
    return asio::async_compose<Token, Signature>(
        [this, attempt = std::move(attempt)](auto& self, error_code waited = {}) mutable {
          auto complete = [&self](error_code ec, std::size_t n) {
            if constexpr (std::is_same_v<Signature, void(error_code)>)
              self.complete(ec);
            else
              self.complete(ec, n);
          };
          if (waited) return complete(waited, 0);
          error_code ec;
          const auto [step, n] = attempt(ec);
          switch (step) {
            case detail::Step::done:
            case detail::Step::failed:
              return complete(ec, n);
            case detail::Step::wait_read:
              return next_->async_wait(asio::socket_base::wait_read, std::move(self));
            case detail::Step::wait_write:
              return next_->async_wait(asio::socket_base::wait_write, std::move(self));
          }
        },
        token, *next_);
  }

  Next* next_;
  std::unique_ptr<SSL, detail::FreeSsl> ssl_;
  bool failed_ = false;
};

}  // namespace linkhost::tls
