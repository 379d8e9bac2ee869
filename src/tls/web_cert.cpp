#include "tls/web_cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "base/hex.hpp"
#include "tls/openssl.hpp"

namespace linkhost::tls {
namespace {

using detail::BioPtr;
using detail::openssl_error;
using detail::PkeyPtr;
using detail::X509Ptr;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Result<X509Ptr> read_certificate(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) return fail(openssl_error("not a PEM certificate"));
  return certificate;
}

// ALPN: HTTP/1.1 when the browser offers it (it always does); nothing chosen otherwise.
int select_http(SSL*, const unsigned char** out, unsigned char* out_size,
                const unsigned char* offered, unsigned int offered_size, void*) {
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, http11, sizeof http11, offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The address `name` stands for, when it is one.
std::optional<asio::ip::address> address_of(const std::string& name) {
  error_code ec;
  const auto address = asio::ip::make_address(name, ec);
  if (ec) return std::nullopt;
  return address;
}

using NamesPtr = std::unique_ptr<GENERAL_NAMES, detail::Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Adds a subjectAltName listing `names` to `x`.
bool add_names(X509* x, std::span<const std::string> names) {
  if (names.empty()) return true;
  NamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return false;
  for (const std::string& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!entry) return false;
    if (const auto address = address_of(name)) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      const bool set =
          ip && (address->is_v4()
                     ? ASN1_OCTET_STRING_set(ip, address->to_v4().to_bytes().data(), 4)
                     : ASN1_OCTET_STRING_set(ip, address->to_v6().to_bytes().data(), 16)) == 1;
      if (!set) {
        ASN1_OCTET_STRING_free(ip);
        GENERAL_NAME_free(entry);
        return false;
      }
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        return false;
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return false;
    }
  }
  return X509_add1_ext_i2d(x, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

std::vector<std::string> certificate_names_of(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const auto address = address_of(name);
    out.push_back(address ? "IP:" + address->to_string() : "DNS:" + name);
  }
  std::ranges::sort(out);
  return out;
}

Result<std::vector<std::string>> certificate_names(std::string_view certificate_pem) {
  auto certificate = read_certificate(certificate_pem);
  if (!certificate) return fail(certificate.error());
  std::vector<std::string> out;
  NamesPtr list(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate->get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; list && i < sk_GENERAL_NAME_num(list.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(list.get(), i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                         static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), bytes, 4);
        out.push_back("IP:" + asio::ip::address_v4(v4).to_string());
      } else if (ASN1_STRING_length(ip) == 16) {
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), bytes, 16);
        out.push_back("IP:" + asio::ip::address_v6(v6).to_string());
      }
    }
  }
  std::ranges::sort(out);
  return out;
}

Result<Pem> self_signed_web_certificate(std::string_view common_name,
                                        std::span<const std::string> names) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) return fail(openssl_error("cannot make a key"));
  X509* x = certificate.get();
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1)
    return fail(openssl_error("cannot draw a serial number"));
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* serial_number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_set =
      serial_number && BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial_number);
  const std::string name_text(common_name);
  X509_NAME* name = X509_get_subject_name(x);
  const bool made =
      serial_set && X509_set_version(x, 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
      X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name_text.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key.get()) == 1 &&
      add_names(x, names) && X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!made) return fail(openssl_error("cannot make the web certificate"));
  BioPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return fail(openssl_error("cannot write the web certificate"));
  return Pem{.certificate = bio_text(cert_out.get()), .key = bio_text(key_out.get())};
}

Result<asio::ssl::context> web_server_context(const Pem& pem) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(openssl_error("cannot restrict TLS versions"));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, select_http, nullptr);
  auto certificate = read_certificate(pem.certificate);
  if (!certificate) return fail(certificate.error());
  BioPtr bio(BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openssl_error("not a PEM private key"));
  if (SSL_CTX_use_certificate(ctx, certificate->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail(openssl_error("cannot use the web certificate and key"));
  return context;
}

Result<std::string> fingerprint(std::string_view certificate_pem) {
  auto certificate = read_certificate(certificate_pem);
  if (!certificate) return fail(certificate.error());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate->get(), EVP_sha256(), digest.data(), &size) != 1)
    return fail(openssl_error("cannot hash the certificate"));
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    hex::append_byte(out, digest[i], hex::upper);
  }
  return out;
}

}  // namespace linkhost::tls
