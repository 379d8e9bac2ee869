// Serving one phone request from its frame to its answer: the unary requests on a worker pool,
// the digest follow and the spool drain on the connection's own task.
//
//   for (bool in_step = true; in_step;)
//     in_step = co_await serve_request(state, socket, socket, workers.get_executor());
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/asio.hpp"
#include "link/link_state.hpp"

namespace linkhost {

// Serves one request read from `reader` and answers on `writer` (the two sides of one
// connection). Never fails: faults become Error frames or lines on standard error. Returns true
// when the connection may carry another request; false after a request frame could not be read,
// after an answer could not be written, and after a digest follow ended (the phone can tell that
// only by the connection closing). The caller should then close it. `workers` runs the blocking
// work of unary requests.
//
// Instantiated for the stream types in use: TCP and Unix-domain sockets.
template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_request(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                    asio::any_io_executor workers);

extern template asio::awaitable<bool> serve_request(const LinkState&, asio::ip::tcp::socket&,
                                                    asio::ip::tcp::socket&, asio::any_io_executor);
extern template asio::awaitable<bool> serve_request(const LinkState&,
                                                    asio::local::stream_protocol::socket&,
                                                    asio::local::stream_protocol::socket&,
                                                    asio::any_io_executor);

}  // namespace linkhost
