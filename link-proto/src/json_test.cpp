/*
 * Drives the reader through its public calls in the order a record decoder would, then checks that
 * a mismatched read is harmless and that error positions count characters.
 */
#include <gtest/gtest.h>

#include "link_proto/json_reader.hpp"

namespace link_proto {
namespace {

TEST(JsonReader, WalksMembersElementsAndScalars) {
  // In this raw string `\t` is a JSON escape, which read_string must turn into a real tab.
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
    // Skipping the empty containers must leave the reader inside the outer array, or the count
    // would not be 3.
    ASSERT_TRUE(r.skip_value());
  }
  EXPECT_EQ(elements, 3);
  EXPECT_FALSE(r.next_member(key));
  EXPECT_TRUE(r.finish()) << r.error();
}

TEST(JsonReader, ReadOfTheWrongKindConsumesNothing) {
  JsonReader r(R"([5])");
  std::string s;
  ASSERT_TRUE(r.enter_array());
  ASSERT_TRUE(r.next_element());
  // A false result with ok() still true means a mismatch, so the number can be read next.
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

}  // namespace
}  // namespace link_proto
