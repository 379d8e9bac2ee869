#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/files.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

TEST(Sanitize, MapsEveryNameToAFileNameOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"A-z.0_9", "A-z.0_9"},  // safe names keep the files they always had
      {"pixel-8", "pixel-8"},
      {"..", ".."},
      {"a/b:c", "a%2Fb%3Ac"},
      {"a b", "a%20b"},
      {"a_b", "a_b"},
      {"", "%"},
      {"%", "%25"},
      {"%20", "%2520"},
      {"\xc3\xa9"
       "1",
       "%C3%A91"},  // é1
      {"\xc3\xb1"
       "1",
       "%C3%B11"},  // ñ1: no longer the same file as é1
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
      {"\xff\xfe", "%FF%FE"},  // bytes that are not UTF-8 are encoded alike
      {std::string("a\0b", 3), "a%00b"},
  };
  std::set<std::string> files;
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize(name), file);
    EXPECT_EQ(unsanitize(file), name) << "the name comes back from its file";
    EXPECT_TRUE(files.insert(file).second) << "no two names share a file";
  }
}

TEST(Sanitize, FileNamesThatNoNameHasAreRefused) {
  for (const char* file : {"", "%2", "%zz", "%2f", "%41", "a b", "a%", "\xc3\xa9"})
    EXPECT_EQ(unsanitize(file), std::nullopt) << file;
}

TEST(LegacyFileName, IsTheFormerMapping) {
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
  for (const auto& [name, file] : cases)
    EXPECT_EQ(legacy_file_name(name), file) << name;
}

TEST(Paths, StoreFilesAreNamedByTheFileNameFormAndReadBack) {
  EXPECT_EQ(paths::named_log("/s/history", "a/b"), "/s/history/a%2Fb.jsonl");
  EXPECT_EQ(paths::named_log("/s/spool", ""), "/s/spool/%.jsonl");
  EXPECT_EQ(paths::log_name("pixel-8.jsonl"), "pixel-8");
  EXPECT_EQ(paths::log_name(".jsonl"), "");
  EXPECT_EQ(paths::log_name("pixel-8.jsonl.tmp"), std::nullopt);
  EXPECT_EQ(paths::log_name("notes"), std::nullopt);
}

// A file written under the former mapping is found for its name until the name has a file
// under the present one.
TEST(Paths, ExistingLogFallsBackToTheFormerFileName) {
  files::TestDir dir;
  const std::string e1 =
      "\xc3\xa9"
      "1";
  EXPECT_EQ(paths::existing_log(dir.path(), e1), dir.path() / "%C3%A91.jsonl") << "neither exists";
  ASSERT_TRUE(files::touch(dir.path() / "_1.jsonl"));
  EXPECT_EQ(paths::existing_log(dir.path(), e1), dir.path() / "_1.jsonl");
  EXPECT_EQ(paths::existing_log(dir.path(), "_1"), dir.path() / "_1.jsonl");
  ASSERT_TRUE(files::touch(dir.path() / "%C3%A91.jsonl"));
  EXPECT_EQ(paths::existing_log(dir.path(), e1), dir.path() / "%C3%A91.jsonl");
}

}  // namespace
}  // namespace linkhost
