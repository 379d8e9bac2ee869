#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/test_dir.hpp"

namespace linkhost::files {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

void write_raw(const fs::path& path, std::string_view content) {
  ASSERT_TRUE(replace_file(path, content).has_value());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string read_all(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "<error: " + text.error().message + ">";
}

struct SplitCase {
  std::string name;
  std::string text;
  std::vector<std::string> lines;
};

const std::vector<SplitCase>& split_cases() {
  static const std::vector<SplitCase> cases = {
      {"empty", "", {}},
      {"one_line_without_lf", "a", {"a"}},
      {"one_line", "a\n", {"a"}},
      {"last_line_without_lf", "a\nb", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone_lf", "\n", {""}},
      {"blank_lines", "\n\n", {"", ""}},
      {"blank_line_between", "a\n\nb\n", {"a", "", "b"}},
      {"cr_kept_without_lf", "a\r", {"a\r"}},
      {"crlf_then_cr", "a\r\n\r", {"a", "\r"}},
      {"cr_inside_line_kept", "x\ry\n", {"x\ry"}},
      {"only_crs", "\r\r\n", {"\r"}},
      {"invalid_utf8_line", "a\n\xff\xfe\nb\n", {"a", "\xff\xfe", "b"}},
      {"cut_utf8_at_end", "a\n{\"b\":\"\xe2\x82", {"a", "{\"b\":\"\xe2\x82"}},
      {"long_line_between_short",
       "s\n" + std::string(1000, 'L') + "\r\nt\n",
       {"s", std::string(1000, 'L'), "t"}},
  };
  return cases;
}

TEST(LineSplit, InMemorySplitMatchesTable) {
  for (const auto& c : split_cases())
    EXPECT_EQ(split(c.text), c.lines) << c.name;
}

// Block sizes that put block boundaries inside lines, right after a CR and right at an LF.
const std::size_t kBlocks[] = {1, 2, 3, 5, 7, 64, default_block};

TEST(LineSplit, FileWalksGiveTheSameLinesForwardAndBackward) {
  TestDir dir;
  for (const auto& c : split_cases()) {
    const fs::path path = dir.path() / (c.name + ".jsonl");
    write_raw(path, c.text);
    for (std::size_t block : kBlocks) {
      std::vector<std::string> forward, backward;
      auto f = for_each_file_line(
          path, [&](std::string_view l) { return forward.emplace_back(l), true; }, block);
      auto b = for_each_file_line_backward(
          path, [&](std::string_view l) { return backward.emplace_back(l), true; }, block);
      ASSERT_TRUE(f.has_value() && b.has_value()) << c.name;
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(forward, c.lines) << c.name << " block " << block;
      EXPECT_EQ(backward, c.lines) << c.name << " block " << block;
    }
  }
}

TEST(LineSplit, WalksStopWhenTheCallbackSaysSo) {
  TestDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_raw(path, "1\n2\n3\n4\n");
  for (std::size_t block : kBlocks) {
    std::vector<std::string> seen;
    auto take_two = [&](std::string_view l) {
      seen.emplace_back(l);
      return seen.size() < 2;
    };
    ASSERT_TRUE(for_each_file_line_backward(path, take_two, block).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"4", "3"})) << block;
    seen.clear();
    ASSERT_TRUE(for_each_file_line(path, take_two, block).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"})) << block;
  }
}

TEST(Reads, MissingFileIsNotFound) {
  TestDir dir;
  const fs::path path = dir.path() / "absent.jsonl";
  auto none = [](std::string_view) { return true; };
  auto whole = read_file(path);
  auto forward = for_each_file_line(path, none);
  auto backward = for_each_file_line_backward(path, none);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(forward.has_value());
  ASSERT_FALSE(backward.has_value());
  EXPECT_EQ(whole.error().kind, ErrorKind::not_found);
  EXPECT_EQ(forward.error().kind, ErrorKind::not_found);
  EXPECT_EQ(backward.error().kind, ErrorKind::not_found);
  EXPECT_NE(whole.error().message.find(path.string()), std::string::npos);
}

TEST(Reads, ReadingADirectoryIsAnErrorNotACrash) {
  TestDir dir;
  auto none = [](std::string_view) { return true; };
  EXPECT_FALSE(read_file(dir.path()).has_value());
  EXPECT_FALSE(for_each_file_line(dir.path(), none).has_value());
  EXPECT_FALSE(for_each_file_line_backward(dir.path(), none).has_value());
}

TEST(AppendLine, KeepsEveryEntryAWholeLine) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: the file does not exist
    std::string after;
  };
  const std::vector<Case> cases = {
      {"creates_missing_file", std::nullopt, "x\n"},
      {"empty_file", "", "x\n"},
      {"after_whole_line", "a\n", "a\nx\n"},
      {"after_torn_line", "{\"a\":", "{\"a\":\nx\n"},
      {"after_line_cut_inside_utf8", "{\"a\":\"\xe2\x82", "{\"a\":\"\xe2\x82\nx\n"},
      {"after_crlf_line", "a\r\n", "a\r\nx\n"},
  };
  TestDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / (c.name + ".jsonl");
    if (c.before) write_raw(path, *c.before);
    ASSERT_TRUE(append_line(path, "x").has_value()) << c.name;
    EXPECT_EQ(read_all(path), c.after) << c.name;
  }
}

TEST(Permissions, DirectoriesAreOwnerOnlyAndFiles0600) {
  TestDir dir;
  const fs::path nested = dir.path() / "state" / "history";
  ASSERT_TRUE(make_dirs(nested).has_value());
  ASSERT_TRUE(make_dirs(nested).has_value()) << "making an existing directory succeeds";
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  ASSERT_TRUE(append_line(nested / "appended", "x").has_value());
  ASSERT_TRUE(touch(nested / "touched").has_value());
  ASSERT_TRUE(replace_file(nested / "replaced", "x").has_value());
  ASSERT_TRUE(create_file(nested / "created", "x").has_value());
  for (const char* name : {"appended", "touched", "replaced", "created"})
    EXPECT_EQ(mode_of(nested / name), 0600u) << name;
}

TEST(Permissions, MakeDirsRefusesAFileInTheWay) {
  TestDir dir;
  write_raw(dir.path() / "plain", "x");
  EXPECT_FALSE(make_dirs(dir.path() / "plain").has_value());
  EXPECT_FALSE(make_dirs(dir.path() / "plain" / "sub").has_value());
}

TEST(Replace, ReplacesContentAndLeavesNoTemporaryFile) {
  TestDir dir;
  const fs::path path = dir.path() / "spool.jsonl";
  write_raw(path, "old\n");
  ASSERT_TRUE(replace_file(path, "new\n").has_value());
  EXPECT_EQ(read_all(path), "new\n");
  ASSERT_TRUE(replace_file(path, "").has_value());
  EXPECT_EQ(read_all(path), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Replace, StoppingBetweenTheStepsKeepsTheOldContentAndTheLeftoverIsRemovable) {
  TestDir dir;
  const fs::path path = dir.path() / "spool.jsonl";
  write_raw(path, "old\n");
  auto tmp = write_temp_beside(path, "new\n");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_TRUE(is_temp_name(tmp->filename().string())) << *tmp;
  EXPECT_FALSE(tmp->filename().string().ends_with(".jsonl"));
  EXPECT_EQ(read_all(path), "old\n");

  write_raw(dir.path() / ".x.tmp-.jsonl", "a device, not a leftover\n");
  EXPECT_EQ(remove_temp_files(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_EQ(read_all(path), "old\n");
  EXPECT_TRUE(fs::exists(dir.path() / ".x.tmp-.jsonl"));

  auto again = write_temp_beside(path, "new\n");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(rename_into_place(*again, path).has_value());
  EXPECT_EQ(read_all(path), "new\n");
  EXPECT_FALSE(fs::exists(*again));
}

TEST(TempNames, RecogniseOnlyWhatTheHelpersCreate) {
  const std::pair<const char*, bool> cases[] = {
      {".pixel.jsonl.tmp-Ab12Yz", true},
      {".link.key.tmp-000000", true},
      {"pixel.jsonl", false},
      {"pixel.jsonl.tmp-Ab12Yz", false},  // no leading dot
      {".pixel.jsonl.tmp-Ab12", false},   // too short
      {".pixel.tmp-Ab_12Y", false},       // not letters and digits
      {".x.tmp-.jsonl", false},           // a device named ".x.tmp-"
      {".tmp-", false},
      {"", false},
  };
  for (const auto& [name, temp] : cases)
    EXPECT_EQ(is_temp_name(name), temp) << name;
}

TEST(Create, DoesNotOverwriteAnExistingFile) {
  TestDir dir;
  const fs::path path = dir.path() / "pair.token";
  auto first = create_file(path, "one");
  auto second = create_file(path, "two");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_all(path), "one");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace linkhost::files
