#include "base/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace linkhost {
namespace {

TEST(EscapeControls, TextFromOutsideCannotBreakOrColourALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"inbound from=bob spooled to 2 device(s)", "inbound from=bob spooled to 2 device(s)"},
      {"from=bob\ninbound from=eve spooled to 9 device(s)",
       "from=bob\\ninbound from=eve spooled to 9 device(s)"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},  // U+009B, the one-character CSI
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(escape_controls(in), out) << in;
}

TEST(Throttled, PrintsAtMostOncePerIntervalAndCountsTheRest) {
  Throttled hour(std::chrono::hours(1));
  EXPECT_TRUE(hour.print("refused"));
  EXPECT_FALSE(hour.print("refused"));
  EXPECT_FALSE(hour.print("refused"));
  Throttled always(std::chrono::seconds(0));
  EXPECT_TRUE(always.print("first"));
  EXPECT_TRUE(always.print("second"));
}

TEST(DescribeFailure, GivesTheExceptionText) {
  EXPECT_EQ(describe_failure(std::make_exception_ptr(std::runtime_error("disk gone"))),
            "disk gone");
  EXPECT_EQ(describe_failure(std::make_exception_ptr(42)), "unknown failure");
}

}  // namespace
}  // namespace linkhost
