/*
 * Checks encryption from both ends: fixed secrets must reproduce a published message byte for
 * byte, while random ones are judged by layout, size and difference between two calls. The
 * remaining tests cover the plaintext limit and an invalid receiver key. Nothing is decrypted, so
 * the published bytes are what vouches for the key derivation.
 */
#include "push/encryption.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace linkhost::push {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> decoded(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = from_base64url(text);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. On
  // a mismatch the array stays zeroed and the test is already marked failed.
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  if (bytes && bytes->size() == N) std::ranges::copy(*bytes, out.begin());
  return out;
}

// The worked example of the Web Push encryption standard: its receiver keys, sender key and salt,
// and the message it publishes.
struct WorkedExample {
  ClientKeys to{.p256dh = decoded<65>(
                    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZ"
                    "GH6SRpkNtoIAiw4"),
                .auth = decoded<16>("BTBZMqHH6r4Tts7J_aSIgg")};
  SenderSecrets secrets{.private_key = decoded<32>("yfVZwWD-o47AYiE3JiSTS1eTXI3EAvpf7ABIyTK-sGu"),
                        .salt = decoded<16>("DGv6ra1nlYgDCS1FRnbzlw")};
  std::string_view plaintext = "When I grow up, I want to be a watermelon";
  std::string_view message =
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
      "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6T"
      "lzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_"
      "Qulcy4"
      "a-fN";
};

TEST(PushEncryption, WorkedExampleEncryptsToItsPublishedBytes) {
  const WorkedExample example;
  const auto body = encrypt(example.plaintext, example.to, example.secrets);
  ASSERT_TRUE(body) << body.error().message;
  // Covers header, ciphertext and tag together: 86 + 41 + 1 + 16 = 144 bytes.
  EXPECT_EQ(base64url(*body), example.message);
}

TEST(PushEncryption, EveryMessageHasAFreshSaltAndSenderKey) {
  const WorkedExample example;
  const auto first = encrypt(example.plaintext, example.to);
  const auto second = encrypt(example.plaintext, example.to);
  ASSERT_TRUE(first && second);
  // salt(16) record size(4) key id length(1) key id(65), then the plaintext, delimiter and tag.
  ASSERT_EQ(first->size(), 86 + example.plaintext.size() + 1 + 16);
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));
  // The explicit length 5 keeps the zero bytes. The last one, 0x41, is the key id length, 65.
  EXPECT_EQ(first->substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
  // 0x04 marks an uncompressed point, X and Y following in 32 bytes each.
  EXPECT_EQ((*first)[21], '\x04');
  EXPECT_NE(first->substr(21, 65), second->substr(21, 65));
}

TEST(PushEncryption, PlaintextLimitFillsTheLargestBodyExactly) {
  const WorkedExample example;
  const auto largest = encrypt(std::string(max_plaintext, 'x'), example.to);
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(largest->size(), max_body);
  const auto over = encrypt(std::string(max_plaintext + 1, 'x'), example.to);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);
}

TEST(PushEncryption, ReceiverKeyOffTheCurveIsAnError) {
  WorkedExample example;
  // Byte 64 is the last of Y. A given X allows only two Y values, so changing the lowest bit takes
  // the point off the curve.
  example.to.p256dh[64] ^= 1;
  EXPECT_FALSE(encrypt(example.plaintext, example.to, example.secrets));
}

}  // namespace
}  // namespace linkhost::push
