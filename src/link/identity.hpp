// The host's long-lived credentials: its Ed25519 node key and the pairing token, kept in the
// state directory as `link.key` and `pair.token`; the QR payload that carries them to a phone;
// and the one comparison of a presented token.
//
//   auto id = load_or_create(state_dir);   // creates whichever file is missing
//   std::string qr = qr_payload(id->key.public_key, "mobile-gw", id->token);
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"

namespace linkhost {

// The RFC 8032 secret key (the 32-byte seed) and the public key derived from it.
using SecretKey = std::array<unsigned char, 32>;
using PublicKey = std::array<unsigned char, 32>;

struct NodeKey {
  SecretKey secret{};
  PublicKey public_key{};
};

struct HostIdentity {
  NodeKey key;
  std::string token;
};

// Loads the node key from `dir`/link.key (exactly 32 bytes, else the invalid-data error
// "link.key is not 32 bytes") and the token from `dir`/pair.token (UTF-8, trimmed of white
// space, not empty), creating `dir` and whichever file is missing: a fresh key, or 43 base64url
// characters of 32 random bytes. New files are owner-only (0600) and appear whole or not at all;
// when another process creates a file first, that file is loaded. Existing files are never changed.
[[nodiscard]] Result<HostIdentity> load_or_create(const std::filesystem::path& dir);

// Writes a fresh token to `dir`/pair.token (0600), replacing the old one so that a crash leaves
// either the old or the new token whole, and returns it.
[[nodiscard]] Result<std::string> rotate_token(const std::filesystem::path& dir);

// 43 base64url characters (no "=") of 32 random bytes: a token, code or device credential.
std::string random_token();

// The public key as 64 lowercase hexadecimal digits.
std::string node_id(const PublicKey& key);

// The compact JSON of the QR payload: v 1, the node id of `key`, `endpoint` and `token`.
std::string qr_payload(const PublicKey& key, std::string_view endpoint, std::string_view token);

// Whether `presented` equals `expected`, in time that depends only on the length.
bool token_ok(std::string_view expected, std::string_view presented);

}  // namespace linkhost
