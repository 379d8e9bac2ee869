/*
 * Loads or creates the host's lasting key pair and pairing token, and compares presented tokens
 * with the expected one. load_or_create readies libsodium, then the directory, then takes each
 * file through read_or_create. Only the 32-byte seed is stored; the public key is derived from it
 * at each load. rotate_token replaces the token file alone, so the node id stays the same.
 */
#include "link/identity.hpp"

#include <sodium.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "proto/json.hpp"
#include "tls/tls.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] Result<void> sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (::sodium_init() < 0) return fail(Error::other("libsodium cannot be initialised"));
  return {};
}

// Expands the seed into an Ed25519 key pair. The 64-byte expanded key contains the seed, so it is
// wiped here; the caller wipes its own copy.
NodeKey derive(const SecretKey& secret) {
  NodeKey key{.secret = secret};
  unsigned char expanded[crypto_sign_SECRETKEYBYTES];
  ::crypto_sign_seed_keypair(key.public_key.data(), expanded, secret.data());
  ::sodium_memzero(expanded, sizeof expanded);
  return key;
}

// Reads `path`, or when it is absent creates it holding `make()` and returns that content. A
// file that another process creates first wins and is read instead.
template <class Make>
[[nodiscard]] Result<std::string> read_or_create(const fs::path& path, Make make) {
  auto existing = files::read_file(path);
  // Only a missing file leads to creation; any other read error is returned, so an unreadable key
  // is not taken for an absent one.
  if (existing || existing.error().kind != ErrorKind::not_found) return existing;
  std::string fresh = make();
  auto created = files::create_file(path, fresh);
  if (!created) return fail(created.error());
  // False means another process created the file first: this content was never stored, so it is
  // wiped and the winner's is read.
  if (*created) return fresh;
  ::sodium_memzero(fresh.data(), fresh.size());
  return files::read_file(path);
}

[[nodiscard]] Result<NodeKey> load_or_create_key(const fs::path& path) {
  auto bytes = read_or_create(path, [] {
    std::string seed(SecretKey().size(), '\0');
    ::randombytes_buf(seed.data(), seed.size());
    return seed;
  });
  if (!bytes) return fail(bytes.error());
  SecretKey secret;
  // The result is kept in a flag so that the file's bytes are wiped whether or not their length
  // was right.
  const bool whole = bytes->size() == secret.size();
  if (whole) std::copy(bytes->begin(), bytes->end(), secret.begin());
  ::sodium_memzero(bytes->data(), bytes->size());
  if (!whole) return fail(Error::invalid_data("link.key is not 32 bytes"));
  NodeKey key = derive(secret);
  ::sodium_memzero(secret.data(), secret.size());
  return key;
}

[[nodiscard]] Result<std::string> load_or_create_token(const fs::path& path) {
  auto text = read_or_create(path, random_token);
  if (!text) return fail(text.error());
  if (auto fault = utf8_fault(*text)) return fail(Error::invalid_data(*fault));
  // A file holding "abc" and a newline yields "abc". The view points into text, hence the copy on
  // return.
  const std::string_view token = trim_white_space(*text);
  // An empty token would let every request that presents an empty token through.
  if (token.empty()) return fail(Error::invalid_data("pair.token is empty"));
  return std::string(token);
}

}  // namespace

[[nodiscard]] Result<HostIdentity> load_or_create(const fs::path& dir) {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  // The key is settled first: a bad key leaves the token file untouched.
  auto key = load_or_create_key(dir / paths::key_file);
  if (!key) return fail(key.error());
  auto token = load_or_create_token(dir / paths::token_file);
  if (!token) return fail(token.error());
  return HostIdentity{.key = *key, .token = std::move(*token)};
}

[[nodiscard]] Result<std::string> rotate_token(const fs::path& dir) {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  std::string token = random_token();
  if (auto written = files::replace_file(dir / paths::token_file, token); !written)
    return fail(written.error());
  return token;
}

std::string random_token() {
  unsigned char raw[32];
  ::randombytes_buf(raw, sizeof raw);
  // 32 bytes encode to 43 characters without padding; the 44th byte of the buffer is the
  // terminator that the conversion to std::string needs.
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  char text[sodium_base64_ENCODED_LEN(sizeof raw, variant)];
  ::sodium_bin2base64(text, sizeof text, raw, sizeof raw, variant);
  return text;
}

std::string node_id(const PublicKey& key) {
  return tls::node_id(key);
}

std::string qr_payload(const PublicKey& key, std::string_view endpoint, std::string_view token) {
  return link_proto::encode(link_proto::QrPayload{.v = 1,
                                                  .node = node_id(key),
                                                  .endpoint = std::string(endpoint),
                                                  .token = std::string(token)});
}

bool token_ok(std::string_view expected, std::string_view presented) {
  // sodium_memcmp takes one length for both ranges, so the sizes must match first.
  if (expected.size() != presented.size()) return false;
  // sodium_memcmp reads every byte whatever differs; it takes no empty ranges.
  return expected.empty() ||
         ::sodium_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace linkhost
