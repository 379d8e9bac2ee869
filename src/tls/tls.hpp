// TLS for the phone link: TLS 1.3 only, ALPN "linkhost/1". The host's certificate is made in
// memory from its Ed25519 node key; a phone completes the handshake only with a host whose
// certificate carries the Ed25519 key it paired with (the node id is that key in hexadecimal).
//
//   auto server = tls::server_context(identity.key.secret);     // Result<asio::ssl::context>
//   tls::HostCheck check{.expected = *tls::key_from_node_id(qr.node)};
//   auto client = tls::client_context(check);                   // check outlives the context
//   ... handshake fails unless check.presented == check.expected
#pragma once

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace linkhost::tls {

// A raw Ed25519 key: the 32-byte seed (secret) or the public key.
using Key = std::array<unsigned char, 32>;

// The application protocol: a client offering others but not this one is refused; one offering
// none is served (so that `openssl s_client` can look at the host).
inline constexpr std::string_view alpn_protocol = "linkhost/1";

// A TLS 1.3-only server context for the phone listener, with its idle buffers released and the
// ALPN policy above, presenting a self-signed certificate of the Ed25519 key whose seed is
// `secret`.
[[nodiscard]] Result<asio::ssl::context> server_context(const Key& secret);

// The server settings without a certificate, for a listener that brings its own.
[[nodiscard]] Result<asio::ssl::context> bare_server_context();

// What a phone expects of the host and what the host presented.
struct HostCheck {
  Key expected{};
  std::optional<Key> presented;  // the host certificate's Ed25519 key, when it had one
};

// A TLS 1.3-only client context offering ALPN "linkhost/1" that accepts the host's certificate
// only when its key is `check.expected`, noting what it was in `check.presented`. `check` must
// outlive the context and its streams.
[[nodiscard]] Result<asio::ssl::context> client_context(HostCheck& check);

// The node id of a key: 64 lowercase hexadecimal digits.
std::string node_id(const Key& key);

// The key of a node id (64 hexadecimal digits, either case); nothing when it is not one.
std::optional<Key> key_from_node_id(std::string_view hex);

}  // namespace linkhost::tls
