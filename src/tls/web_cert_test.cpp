#include "tls/web_cert.hpp"

#include <gtest/gtest.h>

namespace linkhost::tls {
namespace {

TEST(WebCertificate, AMadeCertificateServesAndHasAColonSeparatedFingerprint) {
  auto made = self_signed_web_certificate("linkhost test");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->certificate.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(made->key.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(web_server_context(*made));
  auto print = fingerprint(made->certificate);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->size(), 32u * 3 - 1);
  // Each is new: another key, another fingerprint.
  auto other = self_signed_web_certificate("linkhost test");
  ASSERT_TRUE(other);
  EXPECT_NE(*fingerprint(other->certificate), *print);
}

TEST(WebCertificate, AKeyOfAnotherCertificateOrNoPemIsRefused) {
  auto one = self_signed_web_certificate("a");
  auto two = self_signed_web_certificate("b");
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(web_server_context({one->certificate, two->key}));
  EXPECT_FALSE(web_server_context({"not pem", one->key}));
  EXPECT_FALSE(fingerprint("not pem"));
}

TEST(WebCertificate, NamesEveryAddressAndNameItServes) {
  const std::vector<std::string> names = {"localhost", "phone.example.net", "127.0.0.1", "::1",
                                          "192.168.1.20"};
  auto made = self_signed_web_certificate("linkhost", names);
  ASSERT_TRUE(made) << made.error().message;
  auto carried = certificate_names(made->certificate);
  ASSERT_TRUE(carried) << carried.error().message;
  const std::vector<std::string> expected = {"DNS:localhost", "DNS:phone.example.net",
                                             "IP:127.0.0.1", "IP:192.168.1.20", "IP:::1"};
  EXPECT_EQ(*carried, expected);
  EXPECT_EQ(certificate_names_of(names), expected);
  // Without names, no extension: nothing is carried, so any wanted names differ.
  auto bare = self_signed_web_certificate("linkhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(certificate_names(bare->certificate).value_or(expected), std::vector<std::string>{});
}

}  // namespace
}  // namespace linkhost::tls
