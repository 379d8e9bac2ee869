// VAPID (RFC 8292): the host's P-256 key pair, made once in the state directory, and the signed
// token that tells a push service which application server sends, in the Authorization header.
//
//   auto key = VapidKey::load_or_create(state_dir);   // state_dir/push-vapid.pem, owner-only
//   request.set("Authorization", *key->authorization("https://fcm.googleapis.com",
//                                                    "mailto:me@example.net", now));
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::push {

// How long a token is valid from its making.
inline constexpr std::chrono::hours token_lifetime{12};

// Whether `contact` may name the sender in a token: a "mailto:" or "https:" address.
[[nodiscard]] Result<void> check_contact(std::string_view contact);

class VapidKey {
 public:
  // Reads the key from state_dir/push-vapid.pem (PKCS#8 PEM), or makes one there: created whole
  // or not at all, readable by the owner only.
  [[nodiscard]] static Result<VapidKey> load_or_create(const std::filesystem::path& state_dir);
  // A key from PKCS#8 PEM text; an error unless it is a P-256 private key.
  [[nodiscard]] static Result<VapidKey> from_pem(std::string_view pem);

  // The public key as browsers take it (applicationServerKey): the uncompressed point in
  // unpadded base64url, 87 characters.
  const std::string& public_key() const { return public_key_; }

  // The ES256 JWT for `audience` (the push service's origin), expiring token_lifetime after
  // `now`, naming `contact` as "sub" when it is not empty.
  [[nodiscard]] Result<std::string> token(std::string_view audience, std::string_view contact,
                                          std::chrono::system_clock::time_point now) const;
  // "vapid t=TOKEN, k=PUBLIC_KEY".
  [[nodiscard]] Result<std::string> authorization(std::string_view audience,
                                                  std::string_view contact,
                                                  std::chrono::system_clock::time_point now) const;

 private:
  VapidKey(std::shared_ptr<EVP_PKEY> key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  std::shared_ptr<EVP_PKEY> key_;  // shared by copies; only read
  std::string public_key_;
};

}  // namespace linkhost::push
