/*
 * Checks how split_command cuts a command line into words: blanks separate, quotes and backslashes
 * keep text together, shell operators and variables stay plain text, and input with no word or an
 * open quote fails.
 */
#include "inbound_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace linkhost {
namespace {

TEST(SplitCommand, SplitsWordsWithoutAShell) {
  using Words = std::vector<std::string>;
  const std::pair<const char*, Words> cases[] = {
      {"vorn listen mobile-gw", {"vorn", "listen", "mobile-gw"}},
      {"  a\tb  ", {"a", "b"}},
      {"echo 'a b' \"c \\\"d\\\"\" e\\ f", {"echo", "a b", "c \"d\"", "e f"}},
      {"x '' y", {"x", "", "y"}},
      {"prog $HOME;rm -rf *|cat", {"prog", "$HOME;rm", "-rf", "*|cat"}},
  };
  for (const auto& [command, words] : cases) {
    auto r = split_command(command);
    // ASSERT, not EXPECT: a failed split has to end the test before the next line dereferences r.
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(*r, words) << command;
  }
  EXPECT_FALSE(split_command(""));
  EXPECT_FALSE(split_command("   "));
  EXPECT_FALSE(split_command("a 'b"));
  EXPECT_FALSE(split_command("a \"b"));
}

}  // namespace
}  // namespace linkhost
