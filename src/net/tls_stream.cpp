/*
 * Turns the result of one OpenSSL call into a step: finished, wait for the socket, or failed with
 * `ec` set. SSL_get_error also looks at the thread's error queue, so the queue must be empty
 * before that call.
 */
#include "net/tls_stream.hpp"

#include <boost/asio/error.hpp>

namespace linkhost::tls::detail {

Step step_of(SSL* ssl, int ret, error_code& ec) {
  if (ret > 0) return Step::done;
  const int error = SSL_get_error(ssl, ret);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Step::wait_read;
    case SSL_ERROR_WANT_WRITE:
      return Step::wait_write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Step::failed;
    case SSL_ERROR_SYSCALL:
      // With errno at zero the input ended without a close_notify, which counts as a truncated
      // stream.
      ec = errno != 0 ? error_code(errno, boost::system::system_category())
                      : error_code(asio::ssl::error::stream_truncated);
      ERR_clear_error();
      return Step::failed;
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      return Step::failed;
    }
  }
}

}  // namespace linkhost::tls::detail
