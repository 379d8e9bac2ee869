#include "tls/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/hex.hpp"
#include "tls/openssl.hpp"

namespace linkhost::tls {
namespace {

using detail::openssl_error;
using detail::PkeyPtr;
using detail::X509Ptr;

// ALPN: "linkhost/1" when the client offers it; a client offering only others is refused.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size,
                    const unsigned char* offered, unsigned int offered_size, void*) {
  for (unsigned int at = 0; at < offered_size;) {
    const unsigned int size = offered[at];
    const std::string_view name(reinterpret_cast<const char*>(offered + at + 1),
                                std::min(size, offered_size - at - 1));
    if (name == alpn_protocol) {
      *out = offered + at + 1;
      *out_size = static_cast<unsigned char>(size);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + size;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS 1.3 only, with OpenSSL's buffers released while a connection is idle.
Result<void> restrict_to_tls13(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail(openssl_error("cannot restrict TLS to version 1.3"));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  return {};
}

// The raw Ed25519 public key of `certificate`; nothing for any other kind of key.
std::optional<Key> ed25519_key(X509* certificate) {
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  Key raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size())
    return std::nullopt;
  return raw;
}

// The whole check of the host's certificate: its key is the expected one. Chains and names
// play no part: the node id the phone holds is the only trust anchor.
int check_host(X509_STORE_CTX* store, void* arg) {
  auto& check = *static_cast<HostCheck*>(arg);
  check.presented = ed25519_key(X509_STORE_CTX_get0_cert(store));
  if (check.presented == check.expected) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A self-signed certificate of `key`, named after its node id and valid from a day ago for a
// hundred years: phones check the key, not dates or names.
Result<X509Ptr> self_signed(EVP_PKEY* key, const Key& public_key) {
  X509Ptr certificate(X509_new());
  if (!certificate) return fail(openssl_error("cannot make a certificate"));
  X509* x = certificate.get();
  X509_NAME* name = X509_get_subject_name(x);
  const std::string common_name = "linkhost " + node_id(public_key).substr(0, 16);
  const bool made =
      X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
      X509_gmtime_adj(X509_getm_notAfter(x), 100L * 365 * 86400) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
      X509_sign(x, key, nullptr) > 0;  // Ed25519 signs without a separate digest
  if (!made) return fail(openssl_error("cannot make the host certificate"));
  return certificate;
}

}  // namespace

Result<asio::ssl::context> bare_server_context() {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  if (auto restricted = restrict_to_tls13(ctx); !restricted) return fail(restricted.error());
  SSL_CTX_set_alpn_select_cb(ctx, select_protocol, nullptr);
  // Phones make a fresh connection each time: session tickets would only cost bytes.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return context;
}

Result<asio::ssl::context> server_context(const Key& secret) {
  auto context = bare_server_context();
  if (!context) return fail(context.error());
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  if (!key) return fail(openssl_error("cannot use the node key"));
  Key public_key{};
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1)
    return fail(openssl_error("cannot derive the node id"));
  auto certificate = self_signed(key.get(), public_key);
  if (!certificate) return fail(certificate.error());
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_use_certificate(ctx, certificate->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return fail(openssl_error("cannot use the host certificate"));
  return context;
}

Result<asio::ssl::context> client_context(HostCheck& check) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  if (auto restricted = restrict_to_tls13(ctx); !restricted) return fail(restricted.error());
  static constexpr unsigned char offered[] = {10, 'l', 'i', 'n', 'k', 'h', 'o', 's', 't', '/', '1'};
  static_assert(sizeof offered == 1 + alpn_protocol.size());
  if (SSL_CTX_set_alpn_protos(ctx, offered, sizeof offered) != 0)
    return fail(openssl_error("cannot offer the link protocol"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, check_host, &check);
  return context;
}

std::string node_id(const Key& key) {
  return hex::of(key);
}

std::optional<Key> key_from_node_id(std::string_view text) {
  if (text.size() != 2 * Key{}.size()) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex::value(text[2 * i]), low = hex::value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

}  // namespace linkhost::tls
