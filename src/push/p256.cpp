/*
 * Converts P-256 keys, signatures and base64url text between their wire forms and OpenSSL's
 * objects, and runs key agreement and signing on them. Raw private or public bytes become a key
 * through key_from_data; the key then goes into ecdh, sign or verify, and public_point and
 * private_scalar take the bytes back out. OpenSSL objects are held in unique_ptr aliases, so an
 * early return frees them.
 */
#include "push/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <vector>

namespace linkhost::push {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using BuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;

constexpr char curve[] = "prime256v1";

// A key from OSSL_PARAMs: the curve, the public point and, when given, the private scalar.
Result<p256::Key> key_from_data(Bytes point, const BIGNUM* scalar) {
  // The builder only refers to the pushed point and scalar until OSSL_PARAM_BLD_to_param copies
  // them, so both must stay alive up to that call.
  BuildPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (scalar && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
    return fail(openssl_error("cannot describe a P-256 key"));
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // With a scalar the selection is the key pair, without one the public part alone. A key made the
  // second way can verify or be the peer in ecdh, but cannot sign.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return fail(openssl_error("not a P-256 key"));
  return p256::Key(key);
}

}  // namespace

std::string base64url(Bytes bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 24 bytes need a buffer of 33, cut to 32
  // characters below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  ::sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<std::string> from_base64url(std::string_view text) {
  while (text.ends_with('='))
    text.remove_suffix(1);
  // Four characters carry three bytes, so this is room enough: 43 characters get 33 bytes of space
  // and decode to 32. The real length comes back in size.
  std::string out(text.size() * 3 / 4 + 1, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium can stop at a foreign character and still return 0. Comparing
  // end with the end of the input is what turns down such text.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

Error openssl_error(std::string_view what) {
  char text[256] = "unknown error";
  // The earliest queued error is reported and the rest are dropped, so a later failure is not
  // described by a leftover. With an empty queue the text stays "unknown error".
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::other(std::string(what) + ": " + text);
}

namespace p256 {

Result<Key> generate() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("cannot make a P-256 key"));
  return key;
}

Result<Key> from_private(Bytes scalar) {
  if (scalar.size() != std::tuple_size_v<Scalar>)
    return fail(Error::invalid_data("a P-256 private key is 32 bytes"));
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr secret(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  Point bytes{};
  // A zero scalar gives the point at infinity, which encodes to 1 byte and not 65, so the size
  // comparison turns it into an error.
  if (!group || !secret || !point ||
      EC_POINT_mul(group.get(), point.get(), secret.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, bytes.data(),
                         bytes.size(), nullptr) != bytes.size())
    return fail(openssl_error("not a P-256 private key"));
  return key_from_data(bytes, secret.get());
}

Result<Key> from_public(Bytes point) {
  if (point.size() != std::tuple_size_v<Point> || point[0] != 0x04)
    return fail(Error::invalid_data("a P-256 public key is an uncompressed point of 65 bytes"));
  return key_from_data(point, nullptr);
}

Result<Point> public_point(const EVP_PKEY* key) {
  Point out{};
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &size) != 1 ||
      size != out.size() || out[0] != 0x04)
    return fail(openssl_error("cannot read a P-256 public key"));
  return out;
}

Result<Scalar> private_scalar(const EVP_PKEY* key) {
  // OpenSSL allocates the number when raw is null, and the caller owns it, so it goes into secret
  // at once.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return fail(openssl_error("cannot read a P-256 private key"));
  BnPtr secret(raw);
  Scalar out{};
  // Padding on the left keeps 32 bytes even when the number is small: 5 becomes 31 zero bytes and
  // 05.
  if (BN_bn2binpad(secret.get(), out.data(), static_cast<int>(out.size())) != 32)
    return fail(openssl_error("cannot read a P-256 private key"));
  return out;
}

Result<Scalar> ecdh(EVP_PKEY* mine, EVP_PKEY* theirs) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  Scalar out{};
  std::size_t size = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != out.size())
    return fail(openssl_error("ECDH failed"));
  return out;
}

Result<Signature> sign(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::vector<unsigned char> der(EVP_PKEY_get_size(key) + 16);
  std::size_t size = der.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(openssl_error("cannot sign"));
  // OpenSSL signs into DER, whose length varies, so r and s are read back out and padded to 32
  // bytes each. The d2i call advances the pointer it gets, hence the separate p.
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  Signature out{};
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return fail(openssl_error("cannot read a signature"));
  return out;
}

bool verify(EVP_PKEY* key, std::string_view data, Bytes signature) {
  if (signature.size() != std::tuple_size_v<Signature>) return false;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on this path they are
  // freed by hand; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  // Being null on entry, der makes i2d allocate the buffer, which OPENSSL_free releases below
  // whatever the result.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      der_size > 0 && ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_size),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

}  // namespace p256
}  // namespace linkhost::push
