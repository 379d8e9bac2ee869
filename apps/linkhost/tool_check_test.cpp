/*
 * Runs tool_problem against real files in a temporary directory. A bare name is looked up through
 * the directories of the PATH string it is given, while a name with a slash is taken as a path and
 * the PATH plays no part. A usable program yields nullopt, and a failure yields a message whose
 * exact wording is compared. The tests set each file's mode themselves, because the execute bit
 * alone separates some of the outcomes.
 */
#include "tool_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;

TEST(ToolProblemTest, FindsTheToolAsTheDaemonWouldStartIt) {
  files::TestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path bin = dir.path() / "bin", other = dir.path() / "other";
  ASSERT_TRUE(files::make_dirs(bin / "vorn-dir"));
  ASSERT_TRUE(files::make_dirs(other));
  ASSERT_TRUE(files::replace_file(bin / "vorn", "#!/bin/sh\n"));
  fs::permissions(bin / "vorn", fs::perms::owner_all);
  ASSERT_TRUE(files::replace_file(other / "vorn", "not a program"));
  fs::permissions(other / "vorn", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(files::replace_file(other / "notes", "x"));
  fs::permissions(other / "notes", fs::perms::owner_read);

  // The directory with the non-executable "vorn" comes first, so the lookup has to pass over that
  // match and go on to the next directory.
  const std::string both = other.string() + ":" + bin.string();
  struct Case {
    std::string program;
    std::string path;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"vorn", bin.string(), std::nullopt},
      {"vorn", both, std::nullopt},  // a later directory holds an executable one
      {"vorn", other.string(),
       "\"vorn\" on the PATH (" + (other / "vorn").string() + ") is not executable"},
      {"vorn", dir.path().string(), "\"vorn\" is not on the PATH"},
      {"vorn-dir", bin.string(), "\"vorn-dir\" is not on the PATH"},  // a directory is skipped
      {"vorn", "", "\"vorn\" is not on the PATH"},
      {(bin / "vorn").string(), "", std::nullopt},
      {(other / "notes").string(), bin.string(),
       "\"" + (other / "notes").string() + "\" is not executable"},
      {(bin / "vorn-dir").string(), "", "\"" + (bin / "vorn-dir").string() + "\" is not a file"},
      {(bin / "absent").string(), "", "\"" + (bin / "absent").string() + "\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.path);
    EXPECT_EQ(tool_problem(c.program, c.path.c_str()), c.problem);
  }
}

TEST(ToolProblemTest, AnEmptyPathEntryIsTheCurrentDirectory) {
  files::TestDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(files::replace_file(dir.path() / "vorn", "#!/bin/sh\n"));
  fs::permissions(dir.path() / "vorn", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // These are expectations, not assertions, so a failed check still reaches the line that restores
  // the working directory, which the whole process shares. The trailing colon makes the empty
  // entry; without it the same lookup fails.
  EXPECT_EQ(tool_problem("vorn", "/nonexistent:"), std::nullopt);
  EXPECT_EQ(tool_problem("vorn", "/nonexistent"), "\"vorn\" is not on the PATH");
  fs::current_path(before);
}

}  // namespace
}  // namespace linkhost
