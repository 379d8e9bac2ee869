#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/files.hpp"
#include "base/utf8.hpp"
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

// A name whose whole form would make too long a file name gets a bounded form: whole characters
// of its whole form, '~' and a hash of the whole name, shared with no other name.
TEST(Sanitize, LongNamesGetBoundedFormsOfTheirOwn) {
  const std::string e = "\xc3\xa9";  // é: "%C3%A9", six bytes of form for two of name
  const std::string at_bound(longest_whole_form, 'a');
  struct Case {
    std::string what;
    std::string name;
    bool bounded;
  };
  const Case cases[] = {
      {"short", "pixel-8", false},
      {"exactly at the bound", at_bound, false},
      {"one byte over", at_bound + "b", true},
      {"one encoded byte over", std::string(longest_whole_form - 2, 'a') + "/", true},
      {"a character across the bound", std::string(196, 'a') + e + "z", true},
      {"a character across the prefix", std::string(126, 'c') + e + std::string(100, 'c'), true},
      {"two long names sharing a prefix, one", std::string(300, 'x') + "1", true},
      {"two long names sharing a prefix, two", std::string(300, 'x') + "2", true},
      {"multi-byte only",
       [&] {
         std::string n;
         for (int i = 0; i < 100; ++i)
           n += e;
         return n;
       }(),
       true},
      {"a thousand bytes", std::string(1000, 's'), true},
  };
  std::set<std::string> forms;
  for (const auto& [what, name, bounded] : cases) {
    SCOPED_TRACE(what);
    const std::string form = sanitize(name);
    EXPECT_LE(form.size(), longest_whole_form);
    EXPECT_EQ(is_bounded_form(form), bounded) << form;
    EXPECT_TRUE(forms.insert(form).second) << "no two names share a file: " << form;
    EXPECT_EQ(sanitize(name), form) << "the same name, the same file";
    if (!bounded) {
      EXPECT_EQ(form, whole_form(name));
      EXPECT_EQ(unsanitize(form), name);
      continue;
    }
    EXPECT_EQ(unsanitize(form), std::nullopt) << "a bounded form is decoded by no one";
    // The prefix is the start of the whole form, cut between characters of the name.
    const std::string prefix = form.substr(0, form.find('~'));
    EXPECT_LE(prefix.size(), 128u);
    EXPECT_GE(prefix.size(), 120u);
    EXPECT_TRUE(whole_form(name).starts_with(prefix)) << prefix;
    const auto start = unsanitize(prefix);
    ASSERT_TRUE(start.has_value()) << prefix;
    EXPECT_TRUE(utf8::valid(*start)) << prefix;
    EXPECT_EQ(form.size(), prefix.size() + 1 + 64) << "'~' and a 256-bit hash in hexadecimal";
  }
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

// A bounded form is listed back by the name kept beside it, and only while that file holds a
// name of this form.
TEST(Paths, BoundedFormsAreListedByTheNameKeptBesideThem) {
  files::TestDir dir;
  const std::string name(300, 'n');
  const std::filesystem::path log = paths::named_log(dir.path(), name);
  const std::string file = log.filename().string();
  std::filesystem::path name_file = log;
  name_file.replace_extension(".name");
  EXPECT_EQ(paths::listed_name(dir.path(), file), std::nullopt) << "no name kept yet";
  ASSERT_TRUE(paths::keep_name(log, name));
  ASSERT_TRUE(paths::keep_name(log, name)) << "kept already: nothing to do";
  EXPECT_EQ(files::read_file(name_file).value_or(""), name);
  EXPECT_EQ(paths::listed_name(dir.path(), file), name);
  EXPECT_EQ(paths::listed_name(dir.path(), name_file.filename().string()), std::nullopt)
      << "not a store file";
  EXPECT_EQ(paths::listed_name(dir.path(), "pixel-8.jsonl"), "pixel-8") << "a whole form";

  ASSERT_TRUE(files::replace_file(name_file, "another name"));
  EXPECT_EQ(paths::listed_name(dir.path(), file), std::nullopt) << "a name of another form";
  ASSERT_TRUE(paths::keep_name(log, name)) << "mended";
  EXPECT_EQ(paths::listed_name(dir.path(), file), name);

  ASSERT_TRUE(paths::forget_name(log));
  EXPECT_FALSE(std::filesystem::exists(name_file));
  EXPECT_TRUE(paths::forget_name(log)) << "gone already";

  // A whole form needs no name file.
  ASSERT_TRUE(paths::keep_name(paths::named_log(dir.path(), "short"), "short"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "short.name"));
}

// A name whose whole form fitted a file name but is over the bound keeps the file an earlier
// version gave it: nothing written before moves.
TEST(Paths, AWholeFormFileFromBeforeFormsWereBoundedIsStillUsed) {
  files::TestDir dir;
  const std::string name = std::string(210, 'w') + "/";  // a whole form of 213 bytes
  const std::filesystem::path bounded = paths::named_log(dir.path(), name);
  const std::filesystem::path whole = dir.path() / (whole_form(name) + ".jsonl");
  EXPECT_EQ(paths::own_log(dir.path(), name), bounded) << "neither exists";
  ASSERT_TRUE(files::touch(whole));
  EXPECT_EQ(paths::own_log(dir.path(), name), whole);
  EXPECT_EQ(paths::existing_log(dir.path(), name), whole);
  EXPECT_EQ(paths::listed_name(dir.path(), whole.filename().string()), name);
  ASSERT_TRUE(files::touch(bounded));
  EXPECT_EQ(paths::own_log(dir.path(), name), bounded) << "the bounded file, once it exists";
}

}  // namespace
}  // namespace linkhost
