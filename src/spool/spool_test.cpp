#include "spool/spool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/test_dir.hpp"
#include "link_proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::SpoolEntry;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

SpoolEntry entry(std::string body, std::optional<std::string> id = std::nullopt) {
  return SpoolEntry{.msg_id = std::move(id),
                    .ts_ms = 1700000000000,
                    .from = "alice",
                    .kind = "msg",
                    .body = std::move(body),
                    .json = std::nullopt};
}

std::string line(const std::string& body) {
  return link_proto::encode(entry(body));
}

Names bodies(const SpoolBatch& batch) {
  Names out;
  for (const auto& e : batch.entries)
    out.push_back(e.body);
  return out;
}

std::string read_all(const fs::path& path) {
  auto text = files::read_file(path);
  return text ? *text : "<error: " + text.error().message + ">";
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A new store on the same state directory, as after a restart.
  void reopen() {
    store.reset();
    auto opened = SpoolStore::open(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
  }

  SpoolBatch peeked(std::string_view device) {
    auto batch = store->peek(device);
    EXPECT_TRUE(batch.has_value()) << batch.error().message;
    return batch.value_or(SpoolBatch{});
  }

  void put(std::string_view device, const std::string& body) {
    ASSERT_TRUE(store->append(device, entry(body)).has_value());
  }

  void write_spool(std::string_view device, std::string_view content) {
    ASSERT_TRUE(files::replace_file(store->spool_path(device), content).has_value());
  }

  files::TestDir dir;
  std::shared_ptr<SpoolStore> store;
};

TEST_F(SpoolTest, DevicesAreTheSpoolFilesInByteOrder) {
  EXPECT_TRUE(store->devices().empty());
  ASSERT_TRUE(store->register_device("pixel-8").has_value());
  ASSERT_TRUE(store->register_device("a b").has_value());
  ASSERT_TRUE(store->register_device("Zed").has_value());
  ASSERT_TRUE(store->register_device("a b").has_value()) << "registering again is harmless";
  // Files that are not spools.
  ASSERT_TRUE(files::replace_file(dir.path() / "spool" / "notes.txt", "x").has_value());
  ASSERT_TRUE(files::replace_file(dir.path() / "spool" / "\xff.jsonl", "").has_value());
  EXPECT_EQ(store->devices(), (Names{"Zed", "a_b", "pixel-8"}));
  EXPECT_TRUE(peeked("a b").entries.empty()) << "a registered device has an empty spool";
}

TEST_F(SpoolTest, PeekReturnsEntriesInOrderAndChangesNothing) {
  for (const char* b : {"one", "two", "three"})
    put("dev", b);
  const SpoolBatch first = peeked("dev");
  EXPECT_EQ(bodies(first), (Names{"one", "two", "three"}));
  EXPECT_EQ(first.line_count, 3u);
  EXPECT_EQ(first.lines_through, (std::vector<std::uint64_t>{1, 2, 3}));
  const SpoolBatch second = peeked("dev");
  EXPECT_EQ(second.entries, first.entries);
  EXPECT_EQ(second.line_count, first.line_count);
}

TEST_F(SpoolTest, CommitKeepsWhatArrivedAfterThePeek) {
  put("dev", "A");
  const SpoolBatch batch = peeked("dev");
  ASSERT_EQ(batch.line_count, 1u);
  put("dev", "B");
  ASSERT_TRUE(store->commit("dev", batch.line_count).has_value());
  EXPECT_EQ(bodies(peeked("dev")), Names{"B"});
}

TEST_F(SpoolTest, AppendAllReachesEveryRegisteredDevice) {
  auto none = store->append_all(entry("nobody"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool")) << "no device, no file";

  ASSERT_TRUE(store->register_device("p1").has_value());
  ASSERT_TRUE(store->register_device("p2").has_value());
  auto two = store->append_all(entry("hello", "m1"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, 2u);
  for (const char* dev : {"p1", "p2"}) {
    const SpoolBatch b = peeked(dev);
    ASSERT_EQ(b.entries.size(), 1u) << dev;
    EXPECT_EQ(b.entries[0], entry("hello", "m1"));
  }
  EXPECT_TRUE(peeked("never").entries.empty());
  EXPECT_EQ(peeked("never").line_count, 0u);
  EXPECT_EQ(store->devices(), (Names{"p1", "p2"})) << "peek registers nobody";
}

TEST_F(SpoolTest, AppendAllStillReachesDevicesAfterABrokenOne) {
  ASSERT_TRUE(store->register_device("a").has_value());
  ASSERT_TRUE(store->register_device("c").has_value());
  fs::create_directory(dir.path() / "spool" / "b.jsonl");  // listed as "b", cannot be appended to
  ASSERT_EQ(store->devices(), (Names{"a", "b", "c"}));
  auto r = store->append_all(entry("m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("b.jsonl"), std::string::npos) << r.error().message;
  EXPECT_EQ(bodies(peeked("a")), Names{"m"});
  EXPECT_EQ(bodies(peeked("c")), Names{"m"});
}

TEST_F(SpoolTest, CommitEdges) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no spool file
    std::uint64_t count;
    std::optional<std::string> after;
  };
  const std::string a = line("a"), b = line("b");
  const std::vector<Case> cases = {
      {"more_than_there_is", a + "\n" + b + "\n", 5, ""},
      {"exactly_all", a + "\n" + b + "\n", 2, ""},
      {"zero_normalises_endings", a + "\r\n" + b, 0, a + "\n" + b + "\n"},
      {"drops_undecodable_head", "junk\n\n" + a + "\n", 2, a + "\n"},
      {"torn_last_line_counts_as_one", a + "\n{\"msg_id\":\"\xe2", 2, ""},
      {"missing_file", std::nullopt, 1, std::nullopt},
      {"empty_file", "", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) write_spool(c.name, *c.before);
    ASSERT_TRUE(store->commit(c.name, c.count).has_value());
    if (c.after) {
      EXPECT_EQ(read_all(store->spool_path(c.name)), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(store->spool_path(c.name))) << "commit creates no spool";
    }
  }
  EXPECT_EQ(store->devices(),
            (Names{"drops_undecodable_head", "empty_file", "exactly_all", "more_than_there_is",
                   "torn_last_line_counts_as_one", "zero_normalises_endings"}))
      << "an emptied spool stays registered";
}

TEST_F(SpoolTest, RegisterLeavesQueuedEntries) {
  put("dev", "queued");
  ASSERT_TRUE(store->register_device("dev").has_value());
  EXPECT_EQ(bodies(peeked("dev")), Names{"queued"});
}

// Undecodable lines are skipped by peek but counted, so a commit by count or by a prefix of the
// entries removes exactly the lines that were covered.
TEST_F(SpoolTest, UndecodableLinesCountForCommits) {
  const std::string bad_utf8 = R"({"ts_ms":1,"from":"x","kind":"msg","body":")"
                               "\xc3\x28\"}";
  write_spool("dev", "junk\n" + line("A") + "\n" + bad_utf8 + "\n" + line("B") + "\r\n" +
                         line("C") + "\n\n");
  const SpoolBatch batch = peeked("dev");
  EXPECT_EQ(bodies(batch), (Names{"A", "B", "C"}));
  EXPECT_EQ(batch.line_count, 6u);
  EXPECT_EQ(batch.lines_through, (std::vector<std::uint64_t>{2, 4, 5}));

  // Deliver only A and B (a frame too small for C): commit the lines through B.
  put("dev", "D");
  ASSERT_TRUE(store->commit("dev", batch.lines_through[1]).has_value());
  const SpoolBatch rest = peeked("dev");
  EXPECT_EQ(bodies(rest), (Names{"C", "D"}));
  EXPECT_EQ(rest.line_count, 3u);

  ASSERT_TRUE(store->commit("dev", rest.line_count).has_value());
  EXPECT_EQ(read_all(store->spool_path("dev")), "");
}

TEST_F(SpoolTest, AppendAfterATornLineKeepsTheEntryWhole) {
  write_spool("dev", line("A") + "\n" + line("B").substr(0, 15));
  put("dev", "C");
  const SpoolBatch batch = peeked("dev");
  EXPECT_EQ(bodies(batch), (Names{"A", "C"}));
  EXPECT_EQ(batch.line_count, 3u);
}

// A crash in the middle of a commit, at each point where the host can stop: the spool loses and
// duplicates nothing, and the leftover temporary file is neither a device nor kept.
TEST_F(SpoolTest, CrashDuringCommitLosesAndDuplicatesNothing) {
  enum class StopAfter { staging, renaming };
  for (StopAfter stop : {StopAfter::staging, StopAfter::renaming}) {
    SCOPED_TRACE(stop == StopAfter::staging ? "stopped after staging" : "stopped after renaming");
    const std::string dev = stop == StopAfter::staging ? "staged" : "renamed";
    for (const char* b : {"A", "B", "C"})
      put(dev, b);
    const SpoolBatch batch = peeked(dev);  // a drain delivers A, B, C ...
    put(dev, "D");                         // ... while D arrives

    auto staged = internal::stage_commit(store->spool_path(dev), batch.line_count);
    ASSERT_TRUE(staged.has_value() && staged->has_value());
    if (stop == StopAfter::renaming) {
      ASSERT_TRUE(internal::finish_commit(**staged, store->spool_path(dev)).has_value());
    }
    reopen();  // the host restarts

    EXPECT_FALSE(fs::exists(**staged)) << "leftover removed on open";
    for (const auto& f : fs::directory_iterator(dir.path() / "spool"))
      EXPECT_EQ(f.path().extension(), ".jsonl") << f.path();
    const SpoolBatch after = peeked(dev);
    if (stop == StopAfter::staging) {
      EXPECT_EQ(bodies(after), (Names{"A", "B", "C", "D"})) << "old content whole";
      // The drain runs again and this time commits.
      ASSERT_TRUE(store->commit(dev, after.line_count - 1).has_value());
    }
    EXPECT_EQ(bodies(peeked(dev)), Names{"D"});
    EXPECT_EQ(read_all(store->spool_path(dev)), line("D") + "\n");
    ASSERT_TRUE(store->commit(dev, 1).has_value());
  }
  EXPECT_EQ(store->devices(), (Names{"renamed", "staged"}));
}

TEST_F(SpoolTest, FailuresAreReported) {
  fs::create_directory(store->spool_path("dir"));
  for (auto r :
       {store->register_device("dir"), store->append("dir", entry("x")), store->commit("dir", 1)})
    EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(store->peek("dir").has_value());
}

TEST(SpoolOpen, CreatesOwnerOnlyDirectoriesAndFiles) {
  files::TestDir dir;
  auto store = SpoolStore::open(dir.path() / "state");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(fs::status(dir.path() / "state" / "spool").permissions(), fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE((*store)->register_device("a").has_value());
  ASSERT_TRUE((*store)->append("b", entry("x")).has_value());
  ASSERT_TRUE((*store)->commit("b", 0).has_value());
  EXPECT_EQ(fs::status((*store)->spool_path("a")).permissions(), rw);
  EXPECT_EQ(fs::status((*store)->spool_path("b")).permissions(), rw);

  ASSERT_TRUE(files::replace_file(dir.path() / "file", "x").has_value());
  EXPECT_FALSE(SpoolStore::open(dir.path() / "file").has_value());
}

// Registering stops at the limit for new devices only; a device already registered, under any
// name with the same file name, registers again.
TEST_F(SpoolTest, RegisteringStopsAtTheLimitForNewDevicesOnly) {
  struct Step {
    const char* device;
    bool registered;
  };
  const Step steps[] = {
      {"pixel", true}, {"a b", true}, {"tablet", false},
      {"pixel", true}, {"a_b", true}, {"a b", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.device);
    auto r = store->register_device(step.device, 2);
    EXPECT_EQ(r.has_value(), step.registered);
    if (r) continue;
    EXPECT_EQ(r.error().kind, ErrorKind::too_large);
    EXPECT_EQ(r.error().message, "this host pairs at most 2 device(s)");
  }
  EXPECT_EQ(store->devices(), (Names{"a_b", "pixel"}));
}

}  // namespace
}  // namespace linkhost
