/*
 * Runs the link service's request loop over a real loopback WebSocket to check that frame and
 * message boundaries are independent. A coroutine on the host's thread accepts one connection and
 * serves requests until it ends, while the test's thread writes and reads with a blocking client.
 * Replies collect in `pending_`, from which `next_response` cuts one frame at a time. The number
 * of requests served comes back through a promise.
 */
#include "net/message_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "link/link_test_support.hpp"
#include "link/streams.hpp"
#include "proto/frame.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

using namespace link_proto;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace websocket = boost::beast::websocket;
using Client = websocket::stream<tcp::socket>;

// A host serving link requests on WebSockets, one connection, on its own thread; the browser
// side is a blocking WebSocket client in the test's thread.
class WebSocketHost : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = fakes_.state(dir_.path());
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which the client then takes from
    // `local_endpoint`. Since the socket already listens, the connect below succeeds even before
    // the host's thread reaches its accept.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Must come before the thread starts: an io_context without work returns from run() at once.
    asio::co_spawn(io_, serve_one(),
                   [this](std::exception_ptr, int served) { served_.set_value(served); });
    thread_ = std::thread([this] { io_.run(); });
    client_.next_layer().connect(acceptor_.local_endpoint());
    client_.handshake("127.0.0.1", "/link");
    client_.binary(true);
  }
  void TearDown() override {
    error_code ignored;
    // Closing the socket ends the host's wait for input, so its loop finishes and the join can
    // return. The store pool is joined last, because a request still being served may need it.
    client_.next_layer().close(ignored);
    thread_.join();
    stores_.join();
  }

  // Serves requests until one leaves the connection out of step; the number served.
  asio::awaitable<int> serve_one() {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    PhoneStream stream(std::move(socket));
    WebSocketStream ws(stream);
    co_await ws.async_accept(use_tuple);
    ws.binary(true);
    WebPhoneStream bytes(ws);
    int served = 0;
    // The count rises after each served request, including one that ends the loop, but the break
    // skips it: one ping followed by a refused message gives 1.
    for (bool in_step = true; in_step; ++served) {
      ws.next_layer().expires_after(10s);
      auto [wait_ec, n] = co_await bytes.async_wait_input(use_tuple);
      if (wait_ec) break;
      in_step = co_await serve_request(state_, bytes, bytes, serving_);
    }
    co_return served;
  }

  // The next frame the host sent, whatever messages carry it.
  Response next_response() {
    // The first test keeps `length` from reading a prefix that has not fully arrived. With the
    // prefix 0, 0, 0, 5 the loop reads on until 9 bytes are there.
    while (pending_.size() < 4 || pending_.size() < 4 + length())
      read_message();
    const std::string body = pending_.substr(4, length());
    // Bytes beyond this frame stay for the next call, since one message may carry several replies.
    pending_.erase(0, 4 + body.size());
    auto response = decode<Response>(body);
    EXPECT_TRUE(response) << body;
    return response ? *response : Response{};
  }

  // The prefix is big-endian: 0, 0, 1, 2 gives 258. At least four bytes must be pending.
  std::size_t length() const {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(i)]);
    return n;
  }
  void read_message() {
    boost::beast::flat_buffer buffer;
    client_.read(buffer);
    pending_ += boost::beast::buffers_to_string(buffer.data());
  }

  files::TestDir dir_;
  fake::Fakes fakes_;
  LinkState state_;
  asio::io_context io_;
  asio::thread_pool stores_{1};
  // Members are initialised in order of declaration, so this must stay below the pool whose
  // executor it takes.
  Serving serving_{.stores = stores_.get_executor(), .vorn_runs = std::make_shared<RunQueue>(1)};
  tcp::acceptor acceptor_{io_};
  std::promise<int> served_;
  std::thread thread_;
  asio::io_context client_io_;
  Client client_{client_io_};
  std::string pending_;
};

std::string ping_frame(std::string token = fake::Fakes::token) {
  std::string frame;
  append_frame(frame, Request{request::Ping{std::move(token)}});
  return frame;
}

TEST_F(WebSocketHost, FramesAreReadAcrossAndWithinMessages) {
  const std::string one = ping_frame();
  // The first frame split over three messages, then two frames in one message.
  client_.write(asio::buffer(one.substr(0, 1)));
  // The cuts fall after bytes 1 and 6: the first splits the four-byte length, the second the body.
  client_.write(asio::buffer(one.substr(1, 5)));
  client_.write(asio::buffer(one.substr(6)));
  EXPECT_EQ(next_response(), Response{response::Pong{}});
  client_.write(asio::buffer(one + ping_frame("wrong")));
  EXPECT_EQ(next_response(), Response{response::Pong{}});
  EXPECT_EQ(next_response(), Response{response::Error{"unauthorized"}});
}

TEST_F(WebSocketHost, ATextMessageEndsTheConnection) {
  client_.write(asio::buffer(ping_frame()));
  EXPECT_EQ(next_response(), Response{response::Pong{}});
  // The bytes are the same as before, so only the message type can cause the refusal.
  client_.text(true);
  client_.write(asio::buffer(ping_frame()));
  auto served = served_.get_future();
  // The bounded wait makes a host that keeps serving fail the test rather than hang it.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), 1);  // the text message is refused before a request is read
}

}  // namespace
}  // namespace linkhost
