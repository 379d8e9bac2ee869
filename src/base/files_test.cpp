/*
 * Runs the file helpers on real files under a TestDir and compares the outcome with literal tables
 * or with a second, simpler computation. One table of texts and their lines drives the in-memory
 * split and both file walks, so that all three must agree at every block size tried. Fixtures are
 * written with write_raw, which relies on replace_file, and content is checked with read_all,
 * which relies on read_file; a break in either helper therefore shows in many tests. The fault
 * test must clear the seam before it reads a file back, because reads open files through that seam
 * too.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_faults.hpp"
#include "testing/dir.hpp"

namespace linkhost::files {
namespace {

// Copies each line, since for_each_line passes views into text.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

// Returns void because ASSERT_TRUE needs that. A failure leaves only this helper; the calling test
// carries on.
void write_raw(const fs::path& path, std::string_view content) {
  ASSERT_TRUE(replace_file(path, content).has_value());
}

// Permission bits only, following links. A failed stat gives 0, which matches none of the modes
// expected below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A failed read becomes text that differs from the expected content, so the comparison fails and
// prints the reason.
std::string read_all(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "<error: " + text.error().message + ">";
}

// name labels failures and also serves as the file name in the walk tests, so it must be usable as
// one.
struct SplitCase {
  std::string name;
  std::string text;
  std::vector<std::string> lines;
};

// The rows pin down when a carriage return goes. "a\r\n\r" gives "a" and "\r": the first is
// followed by a line feed and dropped, the last is not and stays. "\r\r\n" gives "\r", as only one
// is dropped per line. A final line feed starts no further line, so "\n" is one blank line and ""
// is none. Bytes that are not valid UTF-8 pass through untouched.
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

// With a block of 1 the two bytes of "\r\n" arrive in separate blocks, so a walk that looked for
// the carriage return only within the current block would fail here.
TEST(LineSplit, FileWalksGiveTheSameLinesForwardAndBackward) {
  TestDir dir;
  for (const auto& c : split_cases()) {
    const fs::path path = dir.path() / (c.name + ".jsonl");
    write_raw(path, c.text);
    for (std::size_t block : kBlocks) {
      std::vector<std::string> forward, backward;
      const Walk walk{.block = block};
      // The comma expression stores a copy of the line, which is valid only during the call, and
      // then yields true so that the walk goes on.
      auto f = for_each_file_line(
          path, [&](const FileLine& l) { return forward.emplace_back(l.text), true; }, walk);
      auto b = for_each_file_line_backward(
          path, [&](const FileLine& l) { return backward.emplace_back(l.text), true; }, walk);
      ASSERT_TRUE(f.has_value() && b.has_value()) << c.name;
      // The backward walk delivers the last line first; reversed, it can be held against the same
      // list.
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(forward, c.lines) << c.name << " block " << block;
      EXPECT_EQ(backward, c.lines) << c.name << " block " << block;
    }
  }
}

// Stopping early is a success, not an error, and the line on which the callback returns false has
// already been delivered: take_two sees exactly two.
TEST(LineSplit, WalksStopWhenTheCallbackSaysSo) {
  TestDir dir;
  const fs::path path = dir.path() / "log.jsonl";
  write_raw(path, "1\n2\n3\n4\n");
  for (std::size_t block : kBlocks) {
    std::vector<std::string> seen;
    auto take_two = [&](const FileLine& l) {
      seen.emplace_back(l.text);
      return seen.size() < 2;
    };
    ASSERT_TRUE(for_each_file_line_backward(path, take_two, {.block = block}).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"4", "3"})) << block;
    // take_two decides by the size of seen, so leftovers from the backward walk would stop the
    // forward one after its first line.
    seen.clear();
    ASSERT_TRUE(for_each_file_line(path, take_two, {.block = block}).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"})) << block;
  }
}

// A FileLine that owns its text, so it can outlive the callback; the defaulted equality lets whole
// vectors be compared.
struct Seen {
  std::string text;
  std::uint64_t start, end;
  bool whole;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest prints mismatching elements with this. The range is half-open, as end lies just past
// the line.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.text << " [" << s.start << "," << s.end << ") " << s.whole << "}";
}

// What a walk should pass for `text` from `from` on, worked out from the raw bytes.
std::vector<Seen> expected_walk(std::string_view text, std::uint64_t from, std::size_t max_line) {
  // For "a\r\nb" from 0 the line feed is at 2, so raw is "a\r", cut to "a", and the entry covers
  // [0,3). From 3 no line feed is found, so "b" covers [3,4) and the loop ends.
  std::vector<Seen> out;
  std::uint64_t at = from;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const bool ended = lf != std::string_view::npos;
    const std::uint64_t stop = ended ? lf : text.size();
    std::string_view raw = text.substr(at, stop - at);
    if (ended && raw.ends_with('\r')) raw.remove_suffix(1);  // part of the line ending
    // Measured after the carriage return is dropped: "ab\r\n" is whole with max_line 2. With
    // max_line 0 only blank lines are whole; the others are shown as empty text with whole false.
    const bool whole = raw.size() <= max_line;
    const std::string_view shown = whole ? raw : raw.substr(0, max_line);
    // The offsets cover the full line even when its text is cut.
    out.push_back({std::string(shown), at, ended ? stop + 1 : stop, whole});
    at = ended ? stop + 1 : stop;
  }
  return out;
}

TEST(LineSplit, WalksGiveOffsetsAndCutLongLinesTheSameWayBothWays) {
  TestDir dir;
  for (const auto& c : split_cases()) {
    const fs::path path = dir.path() / (c.name + ".jsonl");
    write_raw(path, c.text);
    // Every line start is a place a walk may start from.
    std::vector<std::uint64_t> starts = {0};
    // Each line's end is the next line's start, unless it is the end of the file. For "a\n\nb\n"
    // the ends are 2, 3 and 5, the size is 5, and the starts are 0, 2 and 3.
    for (const auto& line : expected_walk(c.text, 0, SIZE_MAX))
      if (line.end < c.text.size()) starts.push_back(line.end);
    // 999 cuts the 1000-byte line by a single byte, 0 cuts every line that is not blank, and
    // SIZE_MAX cuts nothing.
    for (std::size_t max_line : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4},
                                 std::size_t{999}, SIZE_MAX})
      for (std::size_t block : kBlocks)
        for (std::uint64_t from : starts) {
          const Walk walk{.from = from, .max_line = max_line, .block = block};
          std::vector<Seen> forward, backward;
          // Builds a callback that appends to the given vector through a reference, so that vector
          // must outlive the walk.
          auto keep = [](std::vector<Seen>& into) {
            return [&into](const FileLine& l) {
              into.push_back({std::string(l.text), l.start, l.end, l.whole});
              return true;
            };
          };
          ASSERT_TRUE(for_each_file_line(path, keep(forward), walk).has_value());
          ASSERT_TRUE(for_each_file_line_backward(path, keep(backward), walk).has_value());
          std::reverse(backward.begin(), backward.end());
          // The same expectation serves both directions: starting at from and ending at from must
          // visit the same lines with the same offsets.
          const auto want = expected_walk(c.text, from, max_line);
          EXPECT_EQ(forward, want)
              << c.name << " max " << max_line << " block " << block << " from " << from;
          EXPECT_EQ(backward, want)
              << c.name << " max " << max_line << " block " << block << " from " << from;
        }
  }
}

// All three ways of reading must report the same kind, so that callers can tell an absent file
// from a failed read.
TEST(Reads, MissingFileIsNotFound) {
  TestDir dir;
  const fs::path path = dir.path() / "absent.jsonl";
  auto none = [](const FileLine&) { return true; };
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

// A plain read-only open of a directory succeeds on POSIX, so the error has to come from a later
// check or from the read itself.
TEST(Reads, ReadingADirectoryIsAnErrorNotACrash) {
  TestDir dir;
  auto none = [](const FileLine&) { return true; };
  EXPECT_FALSE(read_file(dir.path()).has_value());
  EXPECT_FALSE(for_each_file_line(dir.path(), none).has_value());
  EXPECT_FALSE(for_each_file_line_backward(dir.path(), none).has_value());
}

// A torn last line is not repaired or removed, only closed with a line feed: "{\"a\":" stays as a
// line of its own and "x" follows whole. A file that is empty or already ends in a line feed gets
// no extra one.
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
    // Without a before the file is left absent, so append_line has to create it.
    if (c.before) write_raw(path, *c.before);
    ASSERT_TRUE(append_line(path, "x").has_value()) << c.name;
    EXPECT_EQ(read_all(path), c.after) << c.name;
  }
}

TEST(Permissions, DirectoriesAreOwnerOnlyAndFiles0600) {
  TestDir dir;
  const fs::path nested = dir.path() / "state" / "history";
  ASSERT_TRUE(make_dirs(nested).has_value());
  // Here mkdir reports EEXIST for the whole path, which make_dirs accepts.
  ASSERT_TRUE(make_dirs(nested).has_value()) << "making an existing directory succeeds";
  // The parent made on the way must be as private as the directory asked for.
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  // Four ways for a file to come into being. The first two create it by opening it; the other two
  // get their mode from the temporary file that is renamed or linked into place.
  ASSERT_TRUE(append_line(nested / "appended", "x").has_value());
  ASSERT_TRUE(touch(nested / "touched").has_value());
  ASSERT_TRUE(replace_file(nested / "replaced", "x").has_value());
  ASSERT_TRUE(create_file(nested / "created", "x").has_value());
  for (const char* name : {"appended", "touched", "replaced", "created"})
    EXPECT_EQ(mode_of(nested / name), 0600u) << name;
}

// The two calls fail at different points. For "plain" itself mkdir reports EEXIST and the closing
// directory check refuses it; for "plain/sub" mkdir fails at once, because a parent is not a
// directory.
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
  // Empty content is a valid replacement and leaves an empty file, not a missing one.
  ASSERT_TRUE(replace_file(path, "").has_value());
  EXPECT_EQ(read_all(path), "");
  // The iterator lists dot files but not "." and "..", so a forgotten temporary file would make
  // this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Replace, StoppingBetweenTheStepsKeepsTheOldContentAndTheLeftoverIsRemovable) {
  TestDir dir;
  const fs::path path = dir.path() / "spool.jsonl";
  write_raw(path, "old\n");
  // Calling only the first step leaves the directory as a crash before the rename would.
  auto tmp = write_temp_beside(path, "new\n");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_TRUE(is_temp_name(tmp->filename().string())) << *tmp;
  EXPECT_FALSE(tmp->filename().string().ends_with(".jsonl"));
  EXPECT_EQ(read_all(path), "old\n");

  // The last six characters are ".jsonl" and the five before them are ".tmp-", so only the demand
  // for letters and digits keeps this file from being removed.
  write_raw(dir.path() / ".x.tmp-.jsonl", "a device, not a leftover\n");
  EXPECT_EQ(remove_temp_files(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_EQ(read_all(path), "old\n");
  EXPECT_TRUE(fs::exists(dir.path() / ".x.tmp-.jsonl"));

  // The first temporary file is gone, so the second step needs a new one. Its name disappears with
  // the rename.
  auto again = write_temp_beside(path, "new\n");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(rename_into_place(*again, path).has_value());
  EXPECT_EQ(read_all(path), "new\n");
  EXPECT_FALSE(fs::exists(*again));
}

// The refused rows fail at different checks. ".tmp-" is below the least size. In
// ".pixel.jsonl.tmp-Ab12" the last six characters are "p-Ab12" and the five before them "nl.tm",
// which is not the marker. "Ab_12Y" has the right length but holds an underscore.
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

// An existing file is not an error: the second result has a value, and that value is false.
// has_value therefore has to be checked apart from the bool inside.
TEST(Create, DoesNotOverwriteAnExistingFile) {
  TestDir dir;
  const fs::path path = dir.path() / "pair.token";
  auto first = create_file(path, "one");
  auto second = create_file(path, "two");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_all(path), "one");
  // The temporary file must be gone after the refused call as well as after the successful one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AppendLines, ReturnTheSizeToCutBackTo) {
  TestDir dir;
  const fs::path path = dir.path() / "q.jsonl";
  write_raw(path, "a\n{\"torn");
  auto before = append_lines(path, "b\nc\n");
  ASSERT_TRUE(before.has_value());
  // "a\n" is 2 bytes and the torn rest 6, so the size before is 8. The append adds a line feed and
  // "b\nc\n", making 13.
  EXPECT_EQ(*before, 8u);
  EXPECT_EQ(read_all(path), "a\n{\"torn\nb\nc\n");
  // Cutting back to 8 also takes away the line feed that fenced off the torn line, so the file is
  // exactly as it was.
  ASSERT_TRUE(truncate_to(path, *before).has_value());
  EXPECT_EQ(read_all(path), "a\n{\"torn");

  auto missing = append_lines(dir.path() / "gone.jsonl", "x\n", /*create=*/false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_FALSE(fs::exists(dir.path() / "gone.jsonl"));
}

TEST(InPlace, WriteAtOverwritesAndCopyTailKeepsTheRest) {
  TestDir dir;
  const fs::path path = dir.path() / "q.jsonl";
  write_raw(path, "0123456789");
  // Bytes 3 and 4 change and the length stays 10.
  ASSERT_TRUE(write_at(path, 3, "ab").has_value());
  EXPECT_EQ(read_all(path), "012ab56789");
  EXPECT_FALSE(write_at(dir.path() / "none", 0, "x").has_value()) << "never creates";

  // From 4 the copy is "H:b56789". 10 is the end of the file and 12 lies past it; both give just
  // "H:". The expected text limits from to 10 because substr throws when it starts past the end.
  for (std::uint64_t from : {0u, 4u, 10u, 12u}) {
    auto tmp = copy_tail_beside(path, "H:", from);
    ASSERT_TRUE(tmp.has_value());
    EXPECT_TRUE(is_temp_name(tmp->filename().string()));
    EXPECT_EQ(read_all(*tmp),
              "H:" + std::string("012ab56789").substr(std::min<std::size_t>(from, 10)));
    fs::remove(*tmp);
  }
}

TEST(Symlinks, AreErrorsNeverFollowed) {
  TestDir dir;
  const fs::path target = dir.path() / "target";
  const fs::path link = dir.path() / "planted.jsonl";
  write_raw(target, "secret\n");
  fs::create_symlink(target, link);
  auto none = [](const FileLine&) { return true; };
  // All attempts run before any result is checked, so the comparison of the target afterwards
  // covers every writing call at once.
  const std::vector<std::pair<std::string, Result<void>>> attempts = [&] {
    std::vector<std::pair<std::string, Result<void>>> out;
    // Drops the value of a result and keeps its error, so that results of different types fit in
    // one list.
    auto plain = [](auto r) -> Result<void> {
      if (!r) return fail(r.error());
      return {};
    };
    out.emplace_back("read_file", plain(read_file(link)));
    out.emplace_back("append_line", append_line(link, "x"));
    out.emplace_back("append_lines", plain(append_lines(link, "x\n")));
    out.emplace_back("truncate_to", truncate_to(link, 0));
    out.emplace_back("write_at", write_at(link, 0, "x"));
    // touch would not change the target's content even through the link, so its error is the only
    // sign that the link was refused.
    out.emplace_back("touch", touch(link));
    out.emplace_back("walk", for_each_file_line(link, none));
    out.emplace_back("walk_backward", for_each_file_line_backward(link, none));
    out.emplace_back("copy_tail", plain(copy_tail_beside(link, "", 0)));
    return out;
  }();
  for (const auto& [what, result] : attempts) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_NE(result.error().message.find("symbolic link"), std::string::npos)
        << what << ": " << result.error().message;
  }
  EXPECT_EQ(read_all(target), "secret\n");
  // The link must also still be a link: no call may have put a file in its place.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(Permissions, MakePrivateTightensAndSaysWhatItWas) {
  TestDir dir;
  const fs::path open_dir = dir.path() / "state";
  // make_dirs gives 0700, so the mode is widened afterwards to leave something to take away.
  ASSERT_TRUE(make_dirs(open_dir).has_value());
  ::chmod(open_dir.c_str(), 0755);
  // The first call finds 0755, reports it and leaves 0700. The second finds no group or other bits
  // and returns an empty optional, which is a success; an absent directory is an error instead.
  auto first = make_private(open_dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<unsigned>(0755u));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  auto second = make_private(open_dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_FALSE(make_private(dir.path() / "absent").has_value());
}

// A symbolic link in the directory's place is refused, and what it points to keeps its mode.
TEST(Permissions, MakePrivateDoesNotFollowASymbolicLink) {
  TestDir dir;
  const fs::path target = dir.path() / "elsewhere";
  ASSERT_TRUE(make_dirs(target).has_value());
  ::chmod(target.c_str(), 0755);
  const fs::path link = dir.path() / "state";
  fs::create_directory_symlink(target, link);
  auto got = make_private(link);
  ASSERT_FALSE(got.has_value());
  // make_private reports the errno of its own open, so the test looks for the path in the message
  // and not for particular words.
  EXPECT_NE(got.error().message.find(link.string()), std::string::npos) << got.error().message;
  // The target was widened to 0755 above, so a change made through the link would show here.
  EXPECT_EQ(mode_of(target), 0755u);
}

// The seam fails exactly the step it is told to, the way it is told to; a failed append is
// undone, an in-place write is not.
TEST(FaultSeam, FailsTheNthStepOfItsKind) {
  using faults::Failure;
  using faults::Step;
  struct Case {
    std::string name;
    Step step;
    std::uint64_t nth;
    Failure failure;
    std::string reason;       // in the error message
    std::string left_behind;  // the file afterwards
  };
  // Each case appends "abcd" twice to an empty file (each append is one open, one write and one
  // sync), then overwrites its first bytes with "WXYZ" in place.
  const Case cases[] = {
      {"first_open", Step::open, 1, Failure::enospc, "No space left", "WXYZ\n"},
      {"second_open", Step::open, 2, Failure::eio, "Input/output error", "WXYZ\n"},
      {"first_write", Step::write, 1, Failure::eio, "Input/output error", "WXYZ\n"},
      {"second_write_short", Step::write, 2, Failure::short_write, "No space left", "WXYZ\n"},
      {"second_sync", Step::sync, 2, Failure::enospc, "No space left", "WXYZ\n"},
      {"in_place_short", Step::write, 3, Failure::short_write, "No space left", "WXcd\nabcd\n"},
      {"crash_at_first_sync", Step::sync, 1, Failure::crash, "Input/output error", "abcd\n"},
  };
  TestDir dir;
  // In second_write_short the first append leaves "abcd\n", the second is cut back to those 5
  // bytes, and the overwrite gives "WXYZ\n". In in_place_short the third write is write_at itself:
  // half of it lands and stays, giving "WXcd\nabcd\n". After a crash the later steps fail too, the
  // undo included, so the unsynced "abcd\n" remains.
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    write_raw(path, "");
    // Armed after write_raw, so that the fault cannot strike while the file is being set up.
    faults::inject({.step = c.step, .nth = c.nth, .failure = c.failure});
    std::vector<Result<void>> results;
    // All three calls run whatever happens to the earlier ones, which shows that a single fault
    // does not spoil the next call.
    results.push_back(append_line(path, "abcd"));
    results.push_back(append_line(path, "abcd"));
    results.push_back(write_at(path, 0, "WXYZ"));
    // Read before the seam is cleared and before read_all opens the file again.
    const auto opens = faults::count(Step::open);
    faults::clear();
    // After a crash several calls fail; the first failure is the one that must carry the
    // configured reason.
    const auto failed = std::find_if(results.begin(), results.end(),
                                     [](const Result<void>& r) { return !r.has_value(); });
    ASSERT_NE(failed, results.end()) << c.name;
    EXPECT_NE(failed->error().message.find(c.reason), std::string::npos)
        << c.name << ": " << failed->error().message;
    const auto failures = std::count_if(results.begin(), results.end(),
                                        [](const Result<void>& r) { return !r.has_value(); });
    // Any failure but a crash strikes once, so the other two calls succeed.
    EXPECT_EQ(failures, c.failure == Failure::crash ? 3 : 1) << c.name;
    EXPECT_EQ(read_all(path), c.left_behind) << c.name;
    // One open for each of the three calls, even when that open is the step that fails.
    EXPECT_EQ(opens, 3u) << "every step is counted, failed or not";
    EXPECT_TRUE(append_line(path, "x").has_value()) << "cleared: the next step runs";
  }
}

}  // namespace
}  // namespace linkhost::files
