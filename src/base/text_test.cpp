/*
 * Checks the text helpers and the UTF-8 validator on literal inputs, mostly at the edges: empty
 * text, cut, overlong and surrogate sequences, and characters that look like space but are not.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace linkhost {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u2009", "x"},
      // Not White_Space: zero-width space, byte-order mark, Mongolian vowel separator.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180ex", "\u180ex"},
      // A lone continuation byte or a cut sequence is kept, not mistaken for space.
      {"\xa0x\xc2", "\xa0x\xc2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

TEST(FirstLine, EndsAtTheFirstLineFeedAndDropsOneCarriageReturn) {
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("a\r\r\nb"), "a\r");
  // Without a line feed the whole text is the line, so its trailing carriage return stays.
  EXPECT_EQ(first_line("no feed\r"), "no feed\r");
  EXPECT_EQ(first_line("\nb"), "");
  EXPECT_EQ(first_line(""), "");
}

TEST(Utf8, FaultNamesTheFirstBadByte) {
  EXPECT_EQ(utf8_fault("plain \u00e9\U0001F600"), std::nullopt);
  EXPECT_EQ(utf8_fault("ab\xff"), "invalid UTF-8 byte 0xff at offset 2");
  EXPECT_EQ(utf8_fault("\xc0\x80"), "invalid UTF-8 byte 0xc0 at offset 0");       // overlong
  EXPECT_EQ(utf8_fault("x\xed\xa0\x80"), "invalid UTF-8 byte 0xed at offset 1");  // surrogate
  EXPECT_EQ(utf8_fault("xy\xe2\x82"), "invalid UTF-8 byte 0xe2 at offset 2");     // cut short
}

TEST(Utf8, LossyConversionReplacesEachBadByte) {
  EXPECT_EQ(to_valid_utf8("ok \u00e9"), "ok \u00e9");
  // The literal is split because "\xfeb" would be read as one hex escape that takes in the b.
  EXPECT_EQ(to_valid_utf8("a\xff\xfe"
                          "b"),
            "a\ufffd\ufffdb");
  // After a fault the scan moves on by one byte, so 0x82 is judged again by itself and gets its
  // own replacement.
  EXPECT_EQ(to_valid_utf8("\xe2\x82"), "\ufffd\ufffd");
}

TEST(Utf8, ValidatorRefusesEveryIllFormedSequence) {
  // The last case puts its bad byte right after eight ASCII bytes: the fast path takes those in
  // one step and leaves offset 8 to the byte-wise check.
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii text that is longer than eight bytes", true},
      {"é 😀 中", true},
      {"\xc3", false},              // cut
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"abcdefgh\x80", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(utf8::valid(text), ok) << text;
}

}  // namespace
}  // namespace linkhost
