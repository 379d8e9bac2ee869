/*
 * Exercises the push key and its tokens against real files, each test in a directory of its own.
 * Tokens are taken apart by read_token, which checks the signature using only the published public
 * key, as a push service would. The other tests cover how the key file is made, kept and refused,
 * and which contacts are accepted.
 */
#include "push/vapid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "push/p256.hpp"
#include "testing/dir.hpp"

namespace linkhost::push {
namespace {

using namespace std::chrono_literals;

// signature_ok starts false, so each early return from read_token counts as a failed check.
struct Jwt {
  nlohmann::json header, claims;
  bool signature_ok = false;
};

// The token's parts, its signature checked with the base64url public key `key`.
Jwt read_token(std::string_view token, std::string_view key) {
  Jwt out;
  // A token has two dots. If the first and last are the same there is only one, and nothing can be
  // split.
  const std::size_t first = token.find('.'), second = token.rfind('.');
  if (first == std::string_view::npos || first == second) return out;
  // Text that does not decode becomes empty, and parsing without exceptions then gives a discarded
  // value, so a bad token fails an expectation and does not throw.
  out.header =
      nlohmann::json::parse(from_base64url(token.substr(0, first)).value_or(""), nullptr, false);
  out.claims = nlohmann::json::parse(
      from_base64url(token.substr(first + 1, second - first - 1)).value_or(""), nullptr, false);
  const auto point = from_base64url(key);
  const auto signature = from_base64url(token.substr(second + 1));
  if (!point || !signature) return out;
  auto public_key =
      p256::from_public(Bytes(reinterpret_cast<const std::uint8_t*>(point->data()), point->size()));
  if (!public_key) return out;
  // The signed text is everything before the last dot, still encoded; decoding and re-encoding it
  // could change the bytes.
  out.signature_ok = p256::verify(
      public_key->get(), token.substr(0, second),
      Bytes(reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()));
  return out;
}

TEST(Vapid, TokenVerifiesWithThePublicKeyAndHasTheClaims) {
  files::TestDir dir;
  const auto key = VapidKey::load_or_create(dir.path());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->public_key().size(), 87u);
  // A fixed time makes the expiry exact: 12 hours are 43200 seconds, hence 1700043200 below.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  const auto token = key->token("https://push.example.net", "mailto:me@example.net", now);
  ASSERT_TRUE(token) << token.error().message;
  const Jwt jwt = read_token(*token, key->public_key());
  EXPECT_TRUE(jwt.signature_ok);
  EXPECT_EQ(jwt.header, nlohmann::json::parse(R"({"typ":"JWT","alg":"ES256"})"));
  EXPECT_EQ(jwt.claims,
            nlohmann::json::parse(R"({"aud":"https://push.example.net","exp":1700043200,)"
                                  R"("sub":"mailto:me@example.net"})"));

  // Without a contact the token has no "sub"; a changed claim no longer verifies.
  const auto bare = key->token("https://a.example", "", now);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(read_token(*bare, key->public_key()).claims.contains("sub"));
  // Changes one character inside the claims. Choosing B when A is already there makes sure that
  // the text really differs.
  std::string forged = *token;
  const std::size_t claims_at = forged.find('.') + 1;
  forged[claims_at + 3] = forged[claims_at + 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(read_token(forged, key->public_key()).signature_ok);

  const auto header = key->authorization("https://push.example.net", "", now);
  ASSERT_TRUE(header);
  // The token begins with "ey" because that is how base64url writes the opening brace and quote of
  // the header.
  EXPECT_TRUE(header->starts_with("vapid t=ey"));
  EXPECT_TRUE(header->ends_with(", k=" + key->public_key()));
}

TEST(Vapid, KeyIsMadeOnceOwnerOnlyAndKept) {
  files::TestDir dir;
  // This directory does not exist yet, so the first call has to make it as well as the key.
  const auto state = dir.path() / "state";
  const auto made = VapidKey::load_or_create(state);
  ASSERT_TRUE(made) << made.error().message;
  const auto path = state / paths::push_vapid_key;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto again = VapidKey::load_or_create(state);
  ASSERT_TRUE(again);
  // The same public key shows that the second call read the file and did not generate a new pair.
  EXPECT_EQ(again->public_key(), made->public_key());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// Browser subscriptions are bound to the public key they were made with, so silently replacing a
// damaged file would cut them all off. An empty file counts as damaged, not as missing.
TEST(Vapid, DamagedOrForeignKeyFilesAreRefusedNotReplaced) {
  files::TestDir dir;
  const auto path = dir.path() / paths::push_vapid_key;
  struct Case {
    std::string content;
    std::string_view says;
  } cases[] = {
      {"garbage", "not a PEM private key"},
      {"", "not a PEM private key"},
      // An Ed25519 key: PEM, but not P-256.
      {"-----BEGIN PRIVATE "
       "KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
       "-----END PRIVATE KEY-----\n",
       "not a P-256 key"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::replace_file(path, c.content));
    const auto key = VapidKey::load_or_create(dir.path());
    ASSERT_FALSE(key) << c.content;
    EXPECT_NE(key.error().message.find(c.says), std::string::npos) << key.error().message;
    // The error has to name the file, so that whoever reads it knows which one to mend.
    EXPECT_NE(key.error().message.find(path.string()), std::string::npos);
    // The content must be just what was written above, even after the refusal.
    EXPECT_EQ(files::read_file(path).value_or("?"), c.content);
  }
}

TEST(Vapid, ContactMustBeMailOrHttps) {
  for (std::string_view ok : {"mailto:me@example.net", "https://example.net/contact"})
    EXPECT_TRUE(check_contact(ok)) << ok;
  for (std::string_view bad : {"", "me@example.net", "mailto:", "http://example.net", "https://"})
    EXPECT_FALSE(check_contact(bad)) << bad;
}

}  // namespace
}  // namespace linkhost::push
