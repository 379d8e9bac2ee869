/*
 * Turns a plaintext and a browser's keys into one complete encrypted push body. Both encrypt
 * overloads only settle the sender key and salt, then hand over to seal_message, which runs ECDH,
 * derives the content key and nonce through two rounds of hkdf, seals the record and puts the
 * header in front. Errors from any step are returned at once, so a caller gets a whole body or
 * none. No state is kept between calls.
 */
#include "push/encryption.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <memory>

namespace linkhost::push {
namespace {

using Prk = std::array<std::uint8_t, 32>;

// The record size written in the header: one record always holds the whole message.
constexpr std::uint32_t record_size = 4096;

Result<Prk> hmac_sha256(Bytes key, std::string_view data) {
  Prk out{};
  unsigned int size = 0;
  // The digest must fill the array exactly; a size other than 32 counts as failure, just like a
  // null return.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &size) == nullptr ||
      size != out.size())
    return fail(openssl_error("HMAC failed"));
  return out;
}

std::string_view chars(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// HKDF-SHA-256 (RFC 5869) for outputs of at most one block: extract, then one expand step.
Result<std::string> hkdf(Bytes salt, Bytes secret, std::string_view info, std::size_t size) {
  // Extract: the salt is the HMAC key and the secret is the data. Swapping them would still run
  // but give keys the browser cannot derive.
  auto prk = hmac_sha256(salt, chars(secret));
  if (!prk) return fail(prk.error());
  std::string input(info);
  // The counter byte of the first expand block. As no further block is made, a size above 32 would
  // yield just 32 bytes.
  input += '\x01';
  auto block = hmac_sha256(*prk, input);
  if (!block) return fail(block.error());
  return std::string(chars(*block).substr(0, size));
}

Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-GCM of `plaintext`, the 16-byte tag appended.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as its plaintext, so the tag starts at plaintext.size() and the
  // final step adds no bytes. A 42-byte record gives 58 bytes.
  std::string out(plaintext.size() + 16, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dest, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dest + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dest + plaintext.size()) != 1)
    return fail(openssl_error("AES-128-GCM failed"));
  return out;
}

// The message for `to`, from the sender key pair `mine`, with `salt`.
Result<std::string> seal_message(std::string_view plaintext, const ClientKeys& to, EVP_PKEY* mine,
                                 Bytes salt) {
  // Checked before any key work. At the limit of 3993 bytes the sealed record is 3993 + 1 + 16 =
  // 4010 bytes, still within record_size.
  if (plaintext.size() > max_plaintext)
    return fail(Error::too_large("a push message holds at most " + std::to_string(max_plaintext) +
                                 " bytes, not " + std::to_string(plaintext.size())));
  auto theirs = p256::from_public(to.p256dh);
  if (!theirs) return fail(theirs.error());
  auto my_point = p256::public_point(mine);
  if (!my_point) return fail(my_point.error());
  auto shared = p256::ecdh(mine, theirs->get());
  if (!shared) return fail(shared.error());

  // The input key material binds the secret to both public keys and the authentication secret.
  std::string key_info = "WebPush: info";
  // Added separately because building the string from a literal stops at the first zero byte.
  key_info += '\0';
  // Receiver first, then sender: the browser rebuilds this string in the same order, and any
  // difference changes the derived key.
  key_info += chars(to.p256dh);
  key_info += chars(*my_point);
  auto ikm = hkdf(to.auth, *shared, key_info, 32);
  if (!ikm) return fail(ikm.error());
  using namespace std::string_view_literals;
  // The sv suffix keeps the trailing zero byte, which is part of the info; a plain literal would
  // lose it. The sizes are those AES-128-GCM takes: a 16-byte key and a 12-byte nonce.
  auto cek = hkdf(salt, bytes_of(*ikm), "Content-Encoding: aes128gcm\0"sv, 16);
  auto nonce = hkdf(salt, bytes_of(*ikm), "Content-Encoding: nonce\0"sv, 12);
  if (!cek) return fail(cek.error());
  if (!nonce) return fail(nonce.error());

  // The one (and so last) record: the plaintext, then the delimiter 2, no padding.
  std::string record(plaintext);
  record += '\x02';
  auto sealed = seal(*cek, *nonce, record);
  if (!sealed) return fail(sealed.error());

  std::string body(chars(salt));
  // Big-endian, whatever the host's byte order: 4096 is written as 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8)
    body += static_cast<char>((record_size >> shift) & 0xff);
  body += static_cast<char>(my_point->size());
  body += chars(*my_point);
  body += *sealed;
  return body;
}

}  // namespace

Result<std::string> encrypt(std::string_view plaintext, const ClientKeys& to) {
  auto key = p256::generate();
  if (!key) return fail(key.error());
  // Must come before randombytes_buf. A repeated call returns 1, not an error, so only negative
  // values are failures.
  if (::sodium_init() < 0) return fail(Error::other("cannot start the random source"));
  std::array<std::uint8_t, 16> salt{};
  ::randombytes_buf(salt.data(), salt.size());
  return seal_message(plaintext, to, key->get(), salt);
}

// Key and nonce follow from the secrets and the receiver's keys, so using the same secrets for two
// different plaintexts to one receiver would repeat a GCM nonce under the same key.
Result<std::string> encrypt(std::string_view plaintext, const ClientKeys& to,
                            const SenderSecrets& secrets) {
  auto key = p256::from_private(secrets.private_key);
  if (!key) return fail(key.error());
  return seal_message(plaintext, to, key->get(), secrets.salt);
}

}  // namespace linkhost::push
