#include "tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "net/timed_stream.hpp"
#include "net/tls_stream.hpp"

namespace linkhost::tls {
namespace {

using tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

// The public key of an Ed25519 seed.
Key public_of(const Key& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  Key out{};
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &size);
  EVP_PKEY_free(key);
  return out;
}

struct Handshake {
  error_code server, client;
  std::string protocol;  // what the server selected
};

// One handshake over loopback between `server` and a client made with `client`, bounded by the
// context running out of work (both sides end with the handshake) or five seconds.
Handshake shake(asio::ssl::context& server, asio::ssl::context& client) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  TlsSocket near(tcp::socket(io), client), far(tcp::socket(io), server);
  Handshake result;
  acceptor.async_accept(far.next_layer(), [&](error_code ec) {
    if (ec) return;
    far.async_handshake(asio::ssl::stream_base::server, [&](error_code e) {
      result.server = e;
      const unsigned char* name = nullptr;
      unsigned size = 0;
      SSL_get0_alpn_selected(far.native_handle(), &name, &size);
      if (name) result.protocol.assign(reinterpret_cast<const char*>(name), size);
      error_code ignored;
      far.next_layer().close(ignored);
    });
  });
  near.next_layer().async_connect(acceptor.local_endpoint(), [&](error_code ec) {
    if (ec) return;
    near.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      result.client = e;
      error_code ignored;
      near.next_layer().close(ignored);
    });
  });
  io.run_for(std::chrono::seconds(5));
  return result;
}

constexpr Key host_seed{1, 2, 3};
constexpr Key other_seed{9, 9, 9};

TEST(Tls, APhoneCompletesTheHandshakeOnlyWithTheKeyItPairedWith) {
  auto server = server_context(host_seed);
  ASSERT_TRUE(server) << server.error().message;

  HostCheck right{.expected = public_of(host_seed), .presented = {}};
  auto client = client_context(right);
  ASSERT_TRUE(client);
  const Handshake good = shake(*server, *client);
  EXPECT_FALSE(good.client) << good.client.message();
  EXPECT_FALSE(good.server) << good.server.message();
  EXPECT_EQ(good.protocol, alpn_protocol);
  EXPECT_EQ(right.presented, public_of(host_seed));

  HostCheck wrong{.expected = public_of(other_seed), .presented = {}};
  auto doubtful = client_context(wrong);
  ASSERT_TRUE(doubtful);
  const Handshake bad = shake(*server, *doubtful);
  EXPECT_TRUE(bad.client);
  EXPECT_TRUE(bad.server);
  EXPECT_EQ(wrong.presented, public_of(host_seed));  // what the phone tells its user
}

// Clients that the phone listener must refuse, and one it must serve: openssl s_client, which
// offers no protocol, looking at the host's key by hand.
TEST(Tls, OnlyTls13AndTheLinkProtocolOrNoneAreServed) {
  auto server = server_context(host_seed);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::function<void(SSL_CTX*)> adjust;
    bool served;
  };
  const Case cases[] = {
      {"TLS 1.2 only",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
       },
       false},
      {"another protocol",
       [](SSL_CTX* ctx) {
         static constexpr unsigned char h2[] = {2, 'h', '2'};
         SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2);
       },
       false},
      {"no protocol", [](SSL_CTX*) {}, true},
  };
  for (const auto& c : cases) {
    asio::ssl::context client(asio::ssl::context::tls_client);
    c.adjust(client.native_handle());
    const Handshake got = shake(*server, client);
    EXPECT_EQ(!got.server, c.served) << c.name << ": " << got.server.message();
    EXPECT_EQ(!got.client, c.served) << c.name << ": " << got.client.message();
  }
}

// The server's stream keeps what came with a read for the next one (a reader must ask before it
// waits for the socket), and ends with a close_notify that the phone sees as a clean end.
TEST(TlsStream, KeepsWhatCameAheadAndEndsCleanly) {
  auto server = server_context(host_seed);
  HostCheck check{.expected = public_of(host_seed), .presented = {}};
  auto client = client_context(check);
  ASSERT_TRUE(server && client);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  TlsSocket phone(tcp::socket(io), *client);
  std::optional<TimedStream<tcp>> lower;
  std::optional<Stream<TimedStream<tcp>>> host;
  std::string first(5, '\0'), rest;
  bool held = false;
  error_code phone_end;
  auto serve = [&]() -> asio::awaitable<void> {
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
    lower.emplace(std::move(socket));
    lower->expires_after(std::chrono::seconds(5));
    host.emplace(*lower, *server);
    auto [ec] = co_await host->async_handshake(asio::ssl::stream_base::server, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    auto [read_ec, n] = co_await asio::async_read(*host, asio::buffer(first), use_tuple);
    EXPECT_FALSE(read_ec) << read_ec.message();
    held = host->holds_input();
    rest.resize(64);
    error_code try_ec;
    rest.resize(host->try_read_some(asio::buffer(rest), try_ec));
    host->close_notify();
    lower->close();
  };
  auto talk = [&]() -> asio::awaitable<void> {
    co_await phone.next_layer().async_connect(acceptor.local_endpoint(), use_tuple);
    co_await phone.async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_await asio::async_write(phone, asio::buffer(std::string_view("hello world")), use_tuple);
    char byte;
    auto [ec, n] = co_await phone.async_read_some(asio::buffer(&byte, 1), use_tuple);
    phone_end = ec;
  };
  asio::co_spawn(io, serve(), asio::detached);
  asio::co_spawn(io, talk(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(first, "hello");
  EXPECT_TRUE(held);
  EXPECT_EQ(rest, " world");
  EXPECT_EQ(phone_end, asio::error::eof) << phone_end.message();
}

TEST(Tls, NodeIdsAreTheKeyInHexadecimal) {
  const Key key = public_of(host_seed);
  const std::string id = node_id(key);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(key_from_node_id(id), key);
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(key_from_node_id(upper), key);
  for (const std::string& bad : {std::string(), id.substr(1), id + "0", "g" + id.substr(1)})
    EXPECT_FALSE(key_from_node_id(bad)) << bad;
}

}  // namespace
}  // namespace linkhost::tls
