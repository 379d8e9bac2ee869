/*
 * Checks digit reading on both sides of each accepted range, and that bytes written as text read
 * back unchanged.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace linkhost {
namespace {

TEST(Hex, DigitValuesAtTheEdgesOfEachRange) {
  struct Case {
    char c;
    int any_case;
    int lower_only;
  };
  // '/' and ':' sit just outside '0' to '9', '@' and 'G' outside 'A' to 'F', '`' and 'g' outside
  // 'a' to 'f', so a bound wrong by one fails here.
  const Case cases[] = {
      {'0', 0, 0},   {'9', 9, 9},   {'a', 10, 10},  {'f', 15, 15},    {'A', 10, -1},
      {'F', 15, -1}, {'g', -1, -1}, {'G', -1, -1},  {'/', -1, -1},    {':', -1, -1},
      {'`', -1, -1}, {'@', -1, -1}, {'\0', -1, -1}, {'\xff', -1, -1},
  };
  for (const auto& [c, any_case, lower_only] : cases) {
    EXPECT_EQ(hex::value(c), any_case) << static_cast<int>(c);
    EXPECT_EQ(hex::lower_value(c), lower_only) << static_cast<int>(c);
  }
}

TEST(Hex, BytesBecomeTwoDigitsEachAndReadBack) {
  // 0x00 and 0x0f lose a digit if leading zeros are not kept.
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  const std::string text = hex::of(bytes);
  EXPECT_EQ(text, "000fa5ff");
  for (std::size_t i = 0; i < bytes.size(); ++i)
    EXPECT_EQ(hex::value(text[2 * i]) << 4 | hex::value(text[2 * i + 1]), bytes[i]);
  std::string upper;
  hex::append_byte(upper, 0xab, hex::upper);
  EXPECT_EQ(upper, "AB");
}

}  // namespace
}  // namespace linkhost
