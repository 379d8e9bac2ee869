// The elliptic-curve and encoding pieces Web Push is built from: P-256 keys as OpenSSL holds them
// and as the wire writes them (65-byte uncompressed points, 32-byte scalars), ECDH, ES256
// signatures in the JOSE form (r and s, 32 bytes each), and unpadded base64url.
//
//   auto mine = p256::generate();
//   auto shared = p256::ecdh(mine->get(), theirs.get());
//   std::string text = base64url(*p256::public_point(mine->get()));
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::push {

using Bytes = std::span<const std::uint8_t>;

// Unpadded base64url (RFC 4648 section 5) of `bytes`.
std::string base64url(Bytes bytes);
inline std::string base64url(std::string_view bytes) {
  return base64url(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of base64url text, with or without trailing '=' padding; nothing when it is not
// base64url.
std::optional<std::string> from_base64url(std::string_view text);

// The last OpenSSL error of this thread as an Error, after `what`.
Error openssl_error(std::string_view what);

namespace p256 {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

using Point = std::array<std::uint8_t, 65>;   // 0x04, x, y
using Scalar = std::array<std::uint8_t, 32>;  // a private key, big-endian
using Signature = std::array<std::uint8_t, 64>;

// A fresh key pair.
[[nodiscard]] Result<Key> generate();
// The key pair of a private scalar (its public point computed from it).
[[nodiscard]] Result<Key> from_private(Bytes scalar);
// A public key from an uncompressed point; an error unless it is 65 bytes and on the curve.
[[nodiscard]] Result<Key> from_public(Bytes point);

[[nodiscard]] Result<Point> public_point(const EVP_PKEY* key);
[[nodiscard]] Result<Scalar> private_scalar(const EVP_PKEY* key);

// The shared secret of our key pair and their public key: the x coordinate of the product.
[[nodiscard]] Result<Scalar> ecdh(EVP_PKEY* mine, EVP_PKEY* theirs);

// ECDSA over SHA-256 of `data` with the private key `key`, as r and s (JWS ES256).
[[nodiscard]] Result<Signature> sign(EVP_PKEY* key, std::string_view data);
// Whether `signature` (r and s, 64 bytes) is `key`'s signature of `data`.
bool verify(EVP_PKEY* key, std::string_view data, Bytes signature);

}  // namespace p256
}  // namespace linkhost::push
