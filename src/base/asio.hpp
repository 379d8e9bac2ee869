// Boost.Asio under the short name every file uses, with the completion tokens and operators the
// coroutines need. Include this instead of spelling the Boost names out.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);
//   co_await (read_request() || deadline.async_wait(use_awaitable));   // awaitable operators
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace asio = boost::asio;

namespace linkhost {

using error_code = boost::system::error_code;

// Completes with a tuple of the error code and the results instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using asio::use_awaitable;

using namespace asio::experimental::awaitable_operators;

}  // namespace linkhost
