#include "base/paths.hpp"

#include <gtest/gtest.h>

namespace linkhost {
namespace {

TEST(Sanitize, MapsNamesToFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a_b_c"},
      {"", "_"},
      {"\xc3\xa9\xe2\x82\xac", "__"},  // two non-ASCII characters, five bytes
      {"\xf0\x9f\x98\x80", "_"},       // one character of four bytes
      {"A-z.0_9", "A-z.0_9"},
      {"a\\b c\td", "a_b_c_d"},
      {"..", ".."},
      {"?", "_"},
      {"\xff\xfe", "__"},    // bytes that are not UTF-8 count one each
      {"x\xe2\x82", "x__"},  // a cut sequence
  };
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(sanitize(name), file) << name;
    EXPECT_EQ(sanitize(sanitize(name)), sanitize(name)) << "a file-name form maps to itself";
  }
}
TEST(Paths, StoreFilesAreNamedByTheFileNameFormAndReadBack) {
  EXPECT_EQ(paths::named_log("/s/history", "a/b"), "/s/history/a_b.jsonl");
  EXPECT_EQ(paths::named_log("/s/spool", ""), "/s/spool/_.jsonl");
  EXPECT_EQ(paths::log_name("pixel-8.jsonl"), "pixel-8");
  EXPECT_EQ(paths::log_name(".jsonl"), "");
  EXPECT_EQ(paths::log_name("pixel-8.jsonl.tmp"), std::nullopt);
  EXPECT_EQ(paths::log_name("notes"), std::nullopt);
}

}  // namespace
}  // namespace linkhost
