// TLS for the web page: a browser's HTTPS, with a certificate the user brings or a self-signed
// ECDSA P-256 one made here, whose SHA-256 fingerprint the user compares with what the browser
// shows.
//
//   auto made = tls::self_signed_web_certificate("linkhost");   // Result<tls::Pem>
//   auto context = tls::web_server_context(*made);              // Result<asio::ssl::context>
//   print_line(*tls::fingerprint(made->certificate));           // "3A:7F:..."
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace linkhost::tls {

// A certificate and its private key, each in PEM.
struct Pem {
  std::string certificate;
  std::string key;
};

// A new ECDSA P-256 key and a self-signed certificate for it (SHA-256), named `common_name`,
// valid from a day ago for ten years, whose subjectAltName lists `names`: each an IP address or
// a DNS name, the names a browser may reach it by.
[[nodiscard]] Result<Pem> self_signed_web_certificate(std::string_view common_name,
                                                      std::span<const std::string> names = {});

// The subjectAltName entries of a PEM certificate as "DNS:name" and "IP:address" (addresses in
// their usual text form), sorted; none when it has no such extension.
[[nodiscard]] Result<std::vector<std::string>> certificate_names(std::string_view certificate_pem);

// The same form for names given as self_signed_web_certificate takes them.
std::vector<std::string> certificate_names_of(std::span<const std::string> names);

// A server context for browsers: TLS 1.2 or 1.3, ALPN "http/1.1", presenting `pem`. The key must
// belong to the certificate.
[[nodiscard]] Result<asio::ssl::context> web_server_context(const Pem& pem);

// The SHA-256 fingerprint of a PEM certificate, as browsers show it: 32 bytes in uppercase
// hexadecimal separated by colons.
[[nodiscard]] Result<std::string> fingerprint(std::string_view certificate_pem);

}  // namespace linkhost::tls
