// A stream socket whose reads, writes and waits have deadlines, as with Beast's basic_stream
// (the same expires_after and expires_never), kept with one lazy timer per connection: setting a
// deadline, starting an operation and finishing one only note a time. The timer wakes when the
// earliest deadline of a pending operation may have passed, and at most once per shortest timeout
// in use while operations are pending, so a busy connection costs no timer operation per read or
// write, and a stalled peer costs a timer, never a thread. An operation still pending at its
// deadline closes the socket and completes with asio::error::timed_out.
//
// It is the lowest layer of a connection: a TLS stream can wrap it, and beast::get_lowest_layer
// finds it. Every operation and the timer run on the socket's executor (a strand when several
// threads run the context).
//
//   TimedStream<tcp> stream(std::move(socket));
//   stream.expires_after(30s);
//   auto [ec, n] = co_await stream.async_read_some(buffer, use_tuple);   // timed_out after 30 s
#pragma once

#include <algorithm>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/asio.hpp"

namespace linkhost {

template <class Protocol>
class TimedStream {
 public:
  using socket_type = asio::basic_stream_socket<Protocol>;
  using executor_type = typename socket_type::executor_type;
  using lowest_layer_type = socket_type;  // what asio::ssl::stream asks of the layer it wraps
  using clock_type = std::chrono::steady_clock;

  explicit TimedStream(socket_type socket) : impl_(std::make_shared<Impl>(std::move(socket))) {
    // Waiting is left to the asynchronous operations: the synchronous ones below never block.
    error_code ignored;
    impl_->socket.non_blocking(true, ignored);
  }
  TimedStream(TimedStream&&) noexcept = default;
  TimedStream& operator=(TimedStream&&) noexcept = default;
  ~TimedStream() {
    if (impl_) impl_->timer.cancel();
  }

  executor_type get_executor() { return impl_->socket.get_executor(); }
  socket_type& socket() { return impl_->socket; }
  lowest_layer_type& lowest_layer() { return impl_->socket; }

  // Operations started from now on (reads, writes and waits on whichever side has none pending)
  // must complete within `timeout` of this call.
  void expires_after(clock_type::duration timeout) {
    Impl& s = *impl_;
    if (timeout < s.shortest) s.shortest = timeout;
    const auto deadline = clock_type::now() + timeout;
    if (!s.read.pending) s.read.deadline = deadline;
    if (!s.write.pending) s.write.deadline = deadline;
  }
  // Operations started from now on (on a side with none pending) may take as long as they take.
  void expires_never() {
    if (!impl_->read.pending) impl_->read.deadline = never();
    if (!impl_->write.pending) impl_->write.deadline = never();
  }

  // Closes the socket: pending operations complete with operation_aborted.
  void close() {
    error_code ignored;
    impl_->socket.close(ignored);
    impl_->timer.cancel();
    impl_->armed_until = never();
  }

  // What can be read or written now, without waiting: the bytes moved, with ec set to
  // asio::error::would_block when none could be. Frame reading and writing try these first and
  // wait (with a deadline) only when they must.
  template <class Buffers>
  std::size_t try_read_some(const Buffers& buffers, error_code& ec) {
    return impl_->socket.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, error_code& ec) {
    return impl_->socket.write_some(buffers, ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return timed<void(error_code, std::size_t)>(
        &Impl::read,
        [buffers](socket_type& s, auto done) { s.async_read_some(buffers, std::move(done)); },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return timed<void(error_code, std::size_t)>(
        &Impl::write,
        [buffers](socket_type& s, auto done) { s.async_write_some(buffers, std::move(done)); },
        std::forward<Token>(token));
  }

  // Waits until the socket is ready to read (bytes, or the end of the stream) or to write,
  // within the deadline of that side, without a buffer. A stream that keeps bytes it has already
  // read (TLS) must look at those before waiting here.
  template <class Token>
  auto async_wait(asio::socket_base::wait_type what, Token&& token) {
    return timed<void(error_code)>(
        what == asio::socket_base::wait_write ? &Impl::write : &Impl::read,
        [what](socket_type& s, auto done) { s.async_wait(what, std::move(done)); },
        std::forward<Token>(token));
  }

 private:
  static clock_type::time_point never() { return clock_type::time_point::max(); }

  struct Side {
    bool pending = false;
    bool timed_out = false;
    clock_type::time_point deadline = never();  // for operations started from now on
    clock_type::time_point due = never();       // of the pending operation
  };

  struct Impl;

  // Starts an operation of `side` with `start(socket, handler)`, under that side's deadline.
  template <class Signature, class Start, class Token>
  auto timed(Side Impl::*side, Start start, Token&& token) {
    return asio::async_compose<Token, Signature>(
        [impl = impl_.get(), side, start, started = false](auto& self, error_code ec = {},
                                                           auto... transferred) mutable {
          if (!started) {
            started = true;
            impl->begin(impl->*side);
            start(impl->socket, std::move(self));
            return;
          }
          // (Also compiled for the first call, which never gets here.)
          if constexpr (requires { self.complete(ec, transferred...); })
            self.complete(impl->end(impl->*side, ec), transferred...);
        },
        token, impl_->socket);
  }

  // Shared with the timer's handler, which may run after the stream is gone.
  struct Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(socket_type s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void begin(Side& side) {
      side.pending = true;
      side.timed_out = false;
      side.due = side.deadline;
      if (side.due != never()) arm(side.due);
    }

    error_code end(Side& side, const error_code& ec) {
      side.pending = false;
      return side.timed_out ? error_code(asio::error::timed_out) : ec;
    }

    // Makes sure the timer wakes no later than `due`; it wakes no later than the shortest timeout
    // from now either, so that a later operation's deadline never comes before it.
    void arm(clock_type::time_point due) {
      const auto at = shortest == clock_type::duration::max()
                          ? due
                          : std::min(due, clock_type::now() + shortest);
      if (armed_until <= at) return;
      armed_until = at;
      timer.expires_at(at);
      // A wait replaced by a later one is cancelled, or ignored should it have completed already.
      timer.async_wait([self = this->shared_from_this(), armed = ++generation](error_code ec) {
        if (!ec && armed == self->generation) self->on_timer();
      });
    }

    void on_timer() {
      armed_until = never();
      const auto now = clock_type::now();
      bool expired = false;
      for (Side* side : {&read, &write}) {
        if (side->pending && side->due <= now) {
          side->timed_out = true;
          expired = true;
        }
      }
      if (expired) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      const auto next =
          std::min(read.pending ? read.due : never(), write.pending ? write.due : never());
      if (next != never()) arm(next);
    }

    socket_type socket;
    asio::steady_timer timer;
    Side read, write;
    clock_type::duration shortest = clock_type::duration::max();
    clock_type::time_point armed_until = never();
    std::uint64_t generation = 0;
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace linkhost
