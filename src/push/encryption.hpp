// Web Push message encryption (RFC 8291): the "aes128gcm" content coding of RFC 8188, one record
// whose header carries the salt, the record size and, as its key id, the sender's public key; the
// key and nonce come from ECDH between a sender key pair and the browser's P-256 key, mixed with
// the browser's authentication secret by HKDF-SHA-256.
//
//   auto body = encrypt(R"({"from":"alice"})", subscription.keys);   // fresh key and salt
//   request.body() = *body;   // with "Content-Encoding: aes128gcm"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "push/p256.hpp"

namespace linkhost::push {

// What a browser's subscription gives the sender to encrypt with.
struct ClientKeys {
  p256::Point p256dh{};                 // the browser's public key
  std::array<std::uint8_t, 16> auth{};  // its authentication secret
  friend bool operator==(const ClientKeys&, const ClientKeys&) = default;
};

// What is fresh for every message: the sender's key pair (its private scalar) and the salt.
struct SenderSecrets {
  p256::Scalar private_key{};
  std::array<std::uint8_t, 16> salt{};
};

// The largest body push services take, and the plaintext that fills it: the header (salt 16,
// record size 4, key id length 1, key id 65), the padding delimiter and the tag take the rest.
inline constexpr std::size_t max_body = 4096;
inline constexpr std::size_t max_plaintext = max_body - 86 - 1 - 16;

// The encrypted body for `plaintext`, with a fresh sender key pair and salt. Kind too_large when
// the plaintext is longer than max_plaintext.
[[nodiscard]] Result<std::string> encrypt(std::string_view plaintext, const ClientKeys& to);

// The same with the given sender secrets: the same inputs give the same bytes.
[[nodiscard]] Result<std::string> encrypt(std::string_view plaintext, const ClientKeys& to,
                                          const SenderSecrets& secrets);

}  // namespace linkhost::push
