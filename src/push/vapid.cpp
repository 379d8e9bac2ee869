/*
 * Keeps the host's P-256 signing key as a PEM file and signs push tokens with it. load_or_create
 * reads the file, making it first if it is absent, and passes the text through from_pem, so a new
 * key meets the same checks as an old one. authorization wraps what token signs and adds the
 * public key text that from_pem worked out once.
 */
#include "push/vapid.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "push/p256.hpp"

namespace linkhost::push {
namespace {

// BIO_free_all releases a whole chain, not just its first BIO.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// No cipher is given, so the PEM is unencrypted and relies on the file's permissions for secrecy.
Result<std::string> pem_of(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(openssl_error("cannot write the push key"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO and go when it is freed on return, so they are copied out here.
  return std::string(data, static_cast<std::size_t>(size > 0 ? size : 0));
}

}  // namespace

Result<void> check_contact(std::string_view contact) {
  // The prefixes are 7 and 8 characters long, so the size tests demand at least one character
  // after them.
  if ((contact.starts_with("mailto:") && contact.size() > 7) ||
      (contact.starts_with("https://") && contact.size() > 8))
    return {};
  return fail(Error::invalid_data("push contact \"" + std::string(contact) +
                                  "\": expected a mailto: or https: address"));
}

Result<VapidKey> VapidKey::from_pem(std::string_view pem) {
  // The BIO reads the caller's bytes in place without copying them, so pem must outlive it.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  p256::Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openssl_error("not a PEM private key"));
  // prime256v1 is OpenSSL's name for P-256. The key type is tested first, so an Ed25519 key is
  // refused before its group is asked for.
  char group[64] = "";
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1")
    return fail(Error::invalid_data("the push key is not a P-256 key"));
  auto point = p256::public_point(key.get());
  if (!point) return fail(point.error());
  // release() hands the only reference to the shared_ptr, which frees it with the last copy of the
  // VapidKey.
  return VapidKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), base64url(*point));
}

Result<VapidKey> VapidKey::load_or_create(const std::filesystem::path& state_dir) {
  const auto path = state_dir / paths::push_vapid_key;
  auto text = files::read_file(path);
  // Only a missing file leads to a new key. Any other read error falls through to the check below,
  // so an existing key is not replaced.
  if (!text && text.error().kind == ErrorKind::not_found) {
    if (auto made = files::make_dirs(state_dir); !made) return fail(made.error());
    auto key = p256::generate();
    if (!key) return fail(key.error());
    auto pem = pem_of(key->get());
    if (!pem) return fail(pem.error());
    auto created = files::create_file(path, *pem);
    if (!created) return fail(created.error());
    text = files::read_file(path);  // ours, or the one made meanwhile by another process
  }
  if (!text) return fail(text.error());
  auto key = from_pem(*text);
  if (!key) return fail(Error::invalid_data(path.string() + ": " + key.error().message));
  return key;
}

Result<std::string> VapidKey::token(std::string_view audience, std::string_view contact,
                                    std::chrono::system_clock::time_point now) const {
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["aud"] = audience;
  // JWT times are whole seconds since the epoch: 1700000000 plus 12 hours (43200) gives
  // 1700043200.
  claims["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>((now + token_lifetime).time_since_epoch())
          .count();
  if (!contact.empty()) claims["sub"] = contact;
  // The signature covers the encoded header, the dot and the encoded claims exactly as sent, so
  // this text must not change after signing.
  std::string signed_part = base64url(std::string_view(R"({"typ":"JWT","alg":"ES256"})"));
  signed_part += '.';
  // With the replace handler, invalid UTF-8 in a claim becomes the replacement character, where
  // the default would throw.
  signed_part += base64url(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto signature = p256::sign(key_.get(), signed_part);
  if (!signature) return fail(signature.error());
  return signed_part + "." + base64url(*signature);
}

Result<std::string> VapidKey::authorization(std::string_view audience, std::string_view contact,
                                            std::chrono::system_clock::time_point now) const {
  auto jwt = token(audience, contact, now);
  if (!jwt) return fail(jwt.error());
  return "vapid t=" + *jwt + ", k=" + public_key_;
}

}  // namespace linkhost::push
