/*
 * Drives JsonReader directly over short texts and checks the values it hands out, the place where
 * it stops and the exact text of its errors. The tests pull values in the order the text holds
 * them, since the reader only moves forward. Strings are both read and skipped, because the two
 * must end at the same byte and report the same fault.
 */
#include <gtest/gtest.h>

#include "proto/json_reader.hpp"

namespace link_proto {
namespace {

TEST(JsonReader, WalksMembersElementsAndScalars) {
  JsonReader r(R"( {"s":"x\ty","n":-12.5e3,"b":false,"z":null,"a":[1,[],{}]} )");
  std::string_view key;
  std::string s;
  JsonReader::Number n;
  bool b = true;
  ASSERT_TRUE(r.enter_object());
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "s");
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "x\ty");
  ASSERT_TRUE(r.next_member(key));
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.text, "-12.5e3");
  EXPECT_TRUE(n.negative);
  EXPECT_FALSE(n.integral);
  ASSERT_TRUE(r.next_member(key));
  ASSERT_TRUE(r.read_bool(b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(r.next_member(key));
  EXPECT_TRUE(r.read_null());
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(r.enter_array());
  int elements = 0;
  while (r.next_element()) {
    ++elements;
    ASSERT_TRUE(r.skip_value());
  }
  EXPECT_EQ(elements, 3);
  // The false here is the object's end, not a fault: the call has consumed the brace, so finish()
  // finds only the last space.
  EXPECT_FALSE(r.next_member(key));
  EXPECT_TRUE(r.finish()) << r.error();
}

// A mismatch is an answer, not an error: ok() stays true and the position stays put, so the same 5
// can then be read as a number.
TEST(JsonReader, ReadOfTheWrongKindConsumesNothing) {
  JsonReader r(R"([5])");
  std::string s;
  ASSERT_TRUE(r.enter_array());
  ASSERT_TRUE(r.next_element());
  EXPECT_FALSE(r.read_string(s));
  EXPECT_TRUE(r.ok());
  JsonReader::Number n;
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.text, "5");
  EXPECT_FALSE(r.next_element());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, ColumnsCountCharactersNotBytes) {
  JsonReader r("[\"é\",\n\"😀\" x]");
  r.skip_value();
  EXPECT_EQ(r.error(), "expected `,` or `]` at line 2 column 5");
}

// Escapes, UTF-8 sequences and plain runs at every offset around the reader's 16-byte blocks, in a
// string that ends the text and in one that more text follows; skipping must end where reading
// does.
TEST(JsonReader, StringsDecodeAlikeWhereverTheirEscapesFall) {
  struct Piece {
    std::string_view raw;
    std::string_view text;
  };
  // The NUL piece gives its length, since a view made from the bare literal would end before the
  // NUL.
  const Piece pieces[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\n)", "\n"},
      {R"(\u00e9)", "é"},
      {R"(\u20AC)", "€"},
      {R"(\ud83d\ude00)", "😀"},
      {R"(\u0000)", std::string_view("\0", 1)},
      {"é", "é"},
      {"€", "€"},
      {"😀", "😀"},
  };
  // With the opening quote at offset 0, a run of 15 puts the first piece at offset 16; the lengths
  // around 16 and 32 move a piece across a block's edge byte by byte.
  const std::size_t runs[] = {0, 1, 2, 13, 14, 15, 16, 17, 18, 31, 32, 33};
  for (const auto& first : pieces)
    for (const auto& second : pieces)
      for (const std::size_t before : runs)
        for (const std::size_t gap : runs) {
          const std::string raw = '"' + std::string(before, 'a') + std::string(first.raw) +
                                  std::string(gap, 'b') + std::string(second.raw) + "z\"";
          const std::string text = std::string(before, 'a') + std::string(first.text) +
                                   std::string(gap, 'b') + std::string(second.text) + "z";
          std::string out;
          JsonReader alone(raw);
          ASSERT_TRUE(alone.read_string(out)) << raw << ": " << alone.error();
          ASSERT_EQ(out, text) << raw;
          ASSERT_TRUE(alone.finish()) << raw;

          // The 40 spaces leave more than two blocks of text behind the string, and the 7 is
          // reached only if the string ended at its own quote.
          const std::string list = "[" + raw + "," + std::string(40, ' ') + "7]";
          for (const bool skip : {false, true}) {
            JsonReader r(list);
            ASSERT_TRUE(r.enter_array());
            ASSERT_TRUE(r.next_element());
            ASSERT_TRUE(skip ? r.skip_value() : r.read_string(out)) << raw << ": " << r.error();
            if (!skip) {
              ASSERT_EQ(out, text) << raw;
            }
            JsonReader::Number n;
            ASSERT_TRUE(r.next_element()) << raw << ": " << r.error();
            ASSERT_TRUE(r.read_number(n));
            EXPECT_EQ(n.text, "7");
          }
        }
}

TEST(JsonReader, StringFaultsAfterAnEscapeKeepTheirPositions) {
  const std::string a20(20, 'a');
  // The quote and the first escape take columns 1 to 3 and the run 4 to 23, so what follows starts
  // at 24. A bad escape is placed at the offending character (x at 25), a lone surrogate just past
  // its digits (30), and an early end one past the last character.
  const std::pair<std::string, std::string> cases[] = {
      {"\"\\n" + a20 + "\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
      {"\"😀\\n" + a20 + "\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {"\"\\n" + a20 + "\xc3\x28\"", "invalid UTF-8 in string at line 1 column 24"},
      {"\"\\n" + a20 + "\xe2\x82\"", "invalid UTF-8 in string at line 1 column 24"},
      {"\"\\n" + a20 + "\\x\"", "invalid escape at line 1 column 25"},
      {"\"\\n" + a20 + "\\u12\"", "invalid escape at line 1 column 28"},
      {"\"\\n" + a20 + "\\ud800\"", "lone leading surrogate in hex escape at line 1 column 30"},
      {"\"\\n" + a20 + "\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 36"},
      {"\"\\n" + a20 + "\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 30"},
      {"\"\\n" + a20 + "\\u12", "EOF while parsing a string at line 1 column 28"},
      {"\"\\n" + a20 + "\\", "EOF while parsing a string at line 1 column 25"},
      {"\"\\n" + a20, "EOF while parsing a string at line 1 column 24"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    for (const bool skip : {false, true}) {
      JsonReader r(text);
      std::string out;
      EXPECT_FALSE(skip ? r.skip_value() : r.read_string(out));
      EXPECT_EQ(r.error(), message);
    }
  }
}

TEST(JsonReader, NumberFaultsNameTheirPlace) {
  // A text that ends too soon is placed one past its end, so `1e+` gives column 4; a wrong
  // character is placed at itself, so the second 0 of `00` gives 2.
  const std::pair<std::string, std::string> cases[] = {
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.]", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 4"},
      {"1ex", "invalid number at line 1 column 3"},
      {"00", "invalid number: leading zero at line 1 column 2"},
      {"-01", "invalid number: leading zero at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    JsonReader r(text);
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(r.error(), message);
  }
  // `whole` ignores sign, fraction and exponent: `12.5E-3` gives 12 and `-42` gives 42. As 0 can
  // also mean more than 19 digits, only the text tells the two apart.
  const std::pair<std::string_view, std::uint64_t> good[] = {
      {"0", 0},
      {"-0", 0},
      {"-0.0e+00", 0},
      {"12.5E-3", 12},
      {"-42", 42},
      {"9999999999999999999", 9'999'999'999'999'999'999u},
      {"18446744073709551616", 0},  // 20 digits: not taken as a whole number
  };
  for (const auto& [text, whole] : good) {
    JsonReader r(text);
    JsonReader::Number n;
    EXPECT_TRUE(r.read_number(n)) << text;
    EXPECT_EQ(n.text, text);
    EXPECT_EQ(n.whole, whole) << text;
    EXPECT_TRUE(r.finish()) << text;
  }
}

}  // namespace
}  // namespace link_proto
