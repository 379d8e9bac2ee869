#include "spool/spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_faults.hpp"
#include "base/files.hpp"
#include "proto/json.hpp"
#include "spool/test_entries.hpp"
#include "testing/dir.hpp"
#include "testing/fault_walk.hpp"

namespace linkhost {
namespace {

using link_proto::SpoolEntry;
namespace fs = std::filesystem;
namespace faults = files::faults;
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
  for (const auto& e : test::entries(batch))
    out.push_back(e.body);
  return out;
}

std::string read_all(const fs::path& path) {
  auto text = files::read_file(path);
  return text ? *text : "<error: " + text.error().message + ">";
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  return fs::file_size(path, ec);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { faults::clear(); }

  // A new store on the same state directory, as after a restart.
  void reopen() {
    store.reset();
    auto opened = SpoolStore::open(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
  }

  SpoolBatch peeked(std::string_view device, std::size_t budget = drain_budget) {
    auto batch = store->peek(device, budget);
    EXPECT_TRUE(batch.has_value()) << batch.error().message;
    return batch.value_or(SpoolBatch{});
  }

  // Everything waiting for the device, however many drains that takes, without committing.
  Names waiting(std::string_view device) {
    auto batch = store->peek(device, SIZE_MAX);
    EXPECT_TRUE(batch.has_value()) << batch.error().message;
    return batch ? bodies(*batch) : Names{"<error>"};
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
  EXPECT_EQ(store->devices(), (Names{"Zed", "a b", "pixel-8"}));
  EXPECT_EQ(peeked("a b").count, 0u) << "a registered device has an empty spool";
}

// Names that differ have queues of their own, whatever their characters; a queue written under
// the former mapping (where such names could share one) is still drained by its name until the
// name is paired again.
TEST_F(SpoolTest, EveryNameHasAQueueOfItsOwnAndFormerQueuesStillDrain) {
  const std::string e1 = "\xc3\xa9"
                         "1",
                    n1 = "\xc3\xb1"
                         "1";
  // Written by an earlier version: both names' queue was "_1".
  write_spool("_1", line("old") + "\n");
  EXPECT_EQ(waiting(e1), Names{"old"});
  EXPECT_EQ(waiting(n1), Names{"old"});
  ASSERT_TRUE(store->register_device(e1));
  ASSERT_TRUE(store->register_device(n1));
  ASSERT_TRUE(store->register_device("a b"));
  ASSERT_TRUE(store->register_device("a_b"));
  EXPECT_EQ(store->devices(), (Names{"_1", "a b", "a_b", e1, n1}));
  ASSERT_TRUE(store->append_all(std::vector<SpoolEntry>{entry("new")}));
  put(e1, "only-e1");
  put("a b", "only-a-b");
  EXPECT_EQ(waiting(e1), (Names{"new", "only-e1"}));
  EXPECT_EQ(waiting(n1), Names{"new"});
  EXPECT_EQ(waiting("a b"), (Names{"new", "only-a-b"}));
  EXPECT_EQ(waiting("a_b"), Names{"new"});
  EXPECT_EQ(waiting("_1"), (Names{"old", "new"})) << "the former queue is a device of its own";
  const SpoolBatch batch = peeked(e1);
  ASSERT_TRUE(store->commit(e1, batch.line_count));
  EXPECT_EQ(waiting(e1), Names{});
  EXPECT_EQ(waiting(n1), Names{"new"});
}

TEST_F(SpoolTest, PeekReturnsEntriesInOrderAndChangesNothing) {
  for (const char* b : {"one", "two", "three"})
    put("dev", b);
  const std::string before = read_all(store->spool_path("dev"));
  const SpoolBatch first = peeked("dev");
  EXPECT_EQ(bodies(first), (Names{"one", "two", "three"}));
  EXPECT_EQ(first.line_count, 3u);
  EXPECT_EQ(first.rows, line("one") + "," + line("two") + "," + line("three"))
      << "stored compact lines go out as they are";
  const SpoolBatch second = peeked("dev");
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.line_count, first.line_count);
  EXPECT_EQ(read_all(store->spool_path("dev")), before);
}

// A peek takes what its budget holds from the head, no more; lines that are not compact are
// re-encoded; lines that do not decode are covered but not delivered; an entry too large for any
// budget is covered and named, never delivered.
TEST_F(SpoolTest, PeekTakesWhatTheBudgetHolds) {
  const std::string a = line("a"), b = line("b"), c = line("c");
  const std::string b_loose = R"({"ts_ms": 1700000000000, "from":"alice","kind":"msg","body":"b"})";
  const std::string huge = link_proto::encode(entry(std::string(500, 'h'), "H"));
  write_spool("dev", a + "\njunk\n" + b_loose + "\r\n" + huge + "\n\n" + c + "\n");
  struct Case {
    std::size_t budget;
    Names bodies;
    std::uint64_t lines;
    Names too_large;
  };
  const Case cases[] = {
      {SIZE_MAX, {"a", "b", std::string(500, 'h'), "c"}, 6, {}},
      {a.size() + b.size() + c.size() + 2, {"a", "b", "c"}, 6, {"H"}},
      {a.size() + b.size() + 1, {"a", "b"}, 5, {"H"}},
      {a.size() + b.size(), {"a"}, 2, {}},
      // A line longer than the whole budget is too large even when it would encode shorter.
      {a.size(), {"a"}, 5, {"(none)", "H"}},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE("budget " + std::to_string(c_.budget));
    const SpoolBatch batch = peeked("dev", c_.budget);
    EXPECT_EQ(bodies(batch), c_.bodies);
    EXPECT_EQ(batch.count, c_.bodies.size());
    EXPECT_EQ(batch.line_count, c_.lines);
    EXPECT_EQ(batch.too_large, c_.too_large);
    EXPECT_LE(batch.rows.size(), c_.budget);
  }
  EXPECT_NE(peeked("dev", SIZE_MAX).rows.find(b), std::string::npos) << "re-encoded compactly";
}

TEST_F(SpoolTest, CommitKeepsWhatArrivedAfterThePeek) {
  put("dev", "A");
  const SpoolBatch batch = peeked("dev");
  ASSERT_EQ(batch.line_count, 1u);
  put("dev", "B");
  ASSERT_TRUE(store->commit("dev", batch.line_count).has_value());
  EXPECT_EQ(bodies(peeked("dev")), Names{"B"});
  ASSERT_TRUE(store->commit("dev", 1).has_value()) << "by count also without a peek";
  EXPECT_EQ(waiting("dev"), Names{});
}

TEST_F(SpoolTest, AppendAllReachesEveryRegisteredDeviceOrNone) {
  auto none = store->append_all(std::vector{entry("nobody")});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->devices, 0u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool")) << "no device, no file";

  ASSERT_TRUE(store->register_device("p1").has_value());
  ASSERT_TRUE(store->register_device("p2").has_value());
  const std::vector<SpoolEntry> two_entries = {entry("hello", "m1"), entry("again", "m2")};
  auto two = store->append_all(two_entries);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->devices, 2u);
  for (const char* dev : {"p1", "p2"})
    EXPECT_EQ(test::entries(peeked(dev)), two_entries) << dev;
  EXPECT_EQ(peeked("never").count, 0u);
  EXPECT_EQ(peeked("never").line_count, 0u);
  EXPECT_EQ(store->devices(), (Names{"p1", "p2"})) << "peek registers nobody";

  // What runs after the appends can undo them all.
  auto refused = store->append_all(std::vector{entry("undone")},
                                   [] { return Result<void>(fail(Error::io("history full"))); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "history full");
  for (const char* dev : {"p1", "p2"})
    EXPECT_EQ(waiting(dev), (Names{"hello", "again"})) << dev;
}

// A queue file that cannot be written stops the whole unit: no device keeps a part of it.
TEST_F(SpoolTest, AppendAllLeavesNothingBehindWhenADeviceFails) {
  for (const char* dev : {"a", "b", "c"})
    ASSERT_TRUE(store->register_device(dev).has_value());
  for (std::uint64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    faults::inject(
        {.step = faults::Step::write, .nth = nth, .failure = faults::Failure::short_write});
    auto r = store->append_all(std::vector{entry("m")});
    faults::clear();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("No space left"), std::string::npos) << r.error().message;
    for (const char* dev : {"a", "b", "c"})
      EXPECT_EQ(waiting(dev), Names{}) << dev;
  }
  ASSERT_TRUE(store->append_all(std::vector{entry("m")}).has_value());
  for (const char* dev : {"a", "b", "c"})
    EXPECT_EQ(waiting(dev), Names{"m"}) << dev;
}

// A symbolic link in the spool directory is never written through: routing passes it over and
// names it, and every direct use of it is an error saying what it is.
TEST_F(SpoolTest, SymbolicLinksAreNeverFollowed) {
  ASSERT_TRUE(store->register_device("real").has_value());
  const fs::path target = dir.path() / "elsewhere.txt";
  ASSERT_TRUE(files::replace_file(target, "untouched\n").has_value());
  fs::create_symlink(target, store->spool_path("planted"));
  fs::create_directory(store->spool_path("a-directory"));
  auto fanout = store->append_all(std::vector{entry("m")});
  ASSERT_TRUE(fanout.has_value()) << fanout.error().message;
  EXPECT_EQ(fanout->devices, 1u);
  EXPECT_EQ(fanout->skipped, (Names{"a-directory", "planted"}));
  const Result<void> uses[] = {
      store->register_device("planted"),
      store->append("planted", entry("x")),
      store->commit("planted", 1),
      [&]() -> Result<void> {
        auto r = store->peek("planted");
        return r ? Result<void>{} : fail(r.error());
      }(),
      [&]() -> Result<void> {
        auto r = store->pending("planted");
        return r ? Result<void>{} : fail(r.error());
      }(),
  };
  for (const auto& r : uses) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(read_all(target), "untouched\n");
}

// Queue files written without a head record read exactly as before, whatever their damage; a
// commit drops exactly the lines it covers and leaves the lines waiting in a file that starts
// with a head record, which readers that do not know it skip as an undecodable line.
TEST_F(SpoolTest, FilesWithoutAHeadRecordReadAsBeforeAndGetOneAtTheirFirstCommit) {
  struct Case {
    std::string name;
    std::string before;
    Names bodies;
    std::uint64_t lines;  // what a full peek covers
    std::uint64_t commit;
    Names after;
  };
  const std::string a = line("a"), b = line("b");
  const std::vector<Case> cases = {
      {"more_than_there_is", a + "\n" + b + "\n", {"a", "b"}, 2, 5, {}},
      {"exactly_all", a + "\n" + b + "\n", {"a", "b"}, 2, 2, {}},
      {"first_only", a + "\n" + b + "\n", {"a", "b"}, 2, 1, {"b"}},
      {"zero_changes_nothing", a + "\r\n" + b, {"a", "b"}, 2, 0, {"a", "b"}},
      {"drops_undecodable_head", "junk\n\n" + a + "\n", {"a"}, 3, 2, {"a"}},
      {"torn_last_line_counts_as_one", a + "\n{\"msg_id\":\"\xe2", {"a"}, 2, 2, {}},
      {"empty_file", "", {}, 0, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_spool(c.name, c.before);
    const SpoolBatch batch = peeked(c.name);
    EXPECT_EQ(bodies(batch), c.bodies);
    EXPECT_EQ(batch.line_count, c.lines);
    ASSERT_TRUE(store->commit(c.name, c.commit).has_value());
    EXPECT_EQ(waiting(c.name), c.after);
    // An older reader: every decodable line of the file, the head record not among them.
    Names old_reader;
    files::for_each_line(read_all(store->spool_path(c.name)), [&](std::string_view l) {
      if (auto e = link_proto::decode<SpoolEntry>(l)) old_reader.push_back(e->body);
    });
    EXPECT_EQ(old_reader, c.after);
  }
  ASSERT_TRUE(store->commit("missing", 1).has_value());
  EXPECT_FALSE(fs::exists(store->spool_path("missing"))) << "commit creates no spool";
  EXPECT_EQ(store->devices().size(), cases.size()) << "an emptied spool stays registered";
}

TEST_F(SpoolTest, RegisterLeavesQueuedEntries) {
  put("dev", "queued");
  ASSERT_TRUE(store->register_device("dev").has_value());
  EXPECT_EQ(bodies(peeked("dev")), Names{"queued"});
}

TEST_F(SpoolTest, AppendAfterATornLineKeepsTheEntryWhole) {
  write_spool("dev", line("A") + "\n" + line("B").substr(0, 15));
  put("dev", "C");
  const SpoolBatch batch = peeked("dev");
  EXPECT_EQ(bodies(batch), (Names{"A", "C"}));
  EXPECT_EQ(batch.line_count, 3u);
}

// A drain of a long queue costs what it delivers: the commit moves the head record in place and
// the file is rewritten only once the delivered part is large and the rest at most an eighth of
// it, so that rewriting copies little.
// Counts stay right throughout.
TEST_F(SpoolTest, CommitsMoveTheHeadAndCompactOnlyWhenDeliveredOutweighsWaiting) {
  const std::string body(1000, 'x');
  const int total = 200;  // about 200 KB
  std::vector<SpoolEntry> all;
  for (int i = 0; i < total; ++i)
    all.push_back(entry(body, std::to_string(i)));
  ASSERT_TRUE(store->register_device("dev").has_value());
  ASSERT_TRUE(store->append_all(all).has_value());
  const fs::path path = store->spool_path("dev");
  const std::size_t per_drain = 20 * (link_proto::encode(all[0]).size() + 1);
  int delivered = 0;
  bool compacted = false;
  while (delivered < total) {
    const auto size_before = size_of(path);
    const auto inode_before = inode_of(path);
    const SpoolBatch batch = peeked("dev", per_drain);
    ASSERT_GT(batch.count, 0u);
    const auto got = test::entries(batch);
    for (const auto& e : got)
      EXPECT_EQ(e.msg_id, std::to_string(delivered++)) << "in order, none lost or repeated";
    ASSERT_TRUE(store->commit("dev", batch.line_count).has_value());
    auto pending = store->pending("dev");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, static_cast<std::uint64_t>(total - delivered));
    const std::uint64_t gone = size_before - size_of(path);
    if (inode_of(path) == inode_before) {
      EXPECT_EQ(gone, 0u) << "the head moved in place";
    } else {
      compacted = true;
      const std::uint64_t waiting_bytes = size_of(path) - internal::fresh_head_record().size();
      EXPECT_GE(gone, 8 * waiting_bytes) << "compacted only once little waits beside delivered";
    }
  }
  EXPECT_TRUE(compacted);
  EXPECT_EQ(waiting("dev"), Names{});
}

// A commit that fails is remembered: the next drain of the device is refused, saying the queue
// could not be updated, until the commit goes through; then it delivers what followed, without
// repeating what was delivered.
TEST_F(SpoolTest, FailedCommitRefusesTheNextDrainUntilItSucceeds) {
  for (const char* b : {"A", "B", "C"})
    put("dev", b);
  const SpoolBatch batch = peeked("dev", line("A").size() + line("B").size() + 1);
  ASSERT_EQ(bodies(batch), (Names{"A", "B"}));
  faults::inject({.step = faults::Step::write, .nth = 1, .failure = faults::Failure::enospc});
  auto failed = store->commit("dev", batch.line_count);
  ASSERT_FALSE(failed.has_value());
  for (int i = 0; i < 2; ++i) {
    faults::inject({.step = faults::Step::open, .nth = 1, .failure = faults::Failure::eio});
    auto refused = store->peek("dev");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "the queue could not be updated after the last drain: "))
        << refused.error().message;
  }
  faults::clear();
  EXPECT_EQ(bodies(peeked("dev")), Names{"C"}) << "space is back: no restart needed";
}

// A host killed at every step of a commit (and of the compaction that may follow it) loses
// nothing: after a restart the queue holds either everything the drain had not delivered, or
// that and the drain's own entries, never less and never anything else again.
TEST_F(SpoolTest, KilledAtAnyStepOfACommitLosesAndRepeatsNothing) {
  const std::string body(2000, 'y');
  // Headed: a commit moves the head in place and then compacts (delivered outweighs waiting).
  // Legacy: the first commit must rewrite the file to give it a head record.
  for (const bool legacy : {false, true}) {
    faults::Walk walk({faults::Failure::crash});
    while (walk.next()) {
      const std::string dev =
          std::string(legacy ? "legacy-" : "headed-") + std::to_string(walk.points());
      SCOPED_TRACE(dev + ": " + walk.name());
      std::string content;
      for (int i = 0; i < 60; ++i)
        content += link_proto::encode(entry(body, std::to_string(i))) + "\n";
      if (legacy)
        write_spool(dev, content);
      else
        write_spool(dev, internal::fresh_head_record() + content);
      const std::size_t widest = link_proto::encode(entry(body, "59")).size() + 1;
      const SpoolBatch batch = peeked(dev, 40 * widest);
      ASSERT_EQ(batch.count, 40u);
      walk.arm();
      const bool done = store->commit(dev, batch.line_count).has_value();
      walk.fired();
      reopen();  // the host restarts
      for (const auto& f : fs::directory_iterator(dir.path() / "spool"))
        EXPECT_FALSE(files::is_temp_name(f.path().filename().string())) << f.path();
      Names ids;
      for (const auto& e : test::entries(peeked(dev, SIZE_MAX)))
        ids.push_back(*e.msg_id);
      Names rest, everything;
      for (int i = 0; i < 60; ++i) {
        everything.push_back(std::to_string(i));
        if (i >= 40) rest.push_back(std::to_string(i));
      }
      if (done)
        EXPECT_EQ(ids, rest);
      else
        EXPECT_TRUE(ids == rest || ids == everything) << testing::PrintToString(ids);
    }
  }
}

// A fault at any step of a commit (each as a full disk, a broken disk and a short write) is
// reported or, in the compaction that may follow a commit, does no harm; either way the next
// drain delivers exactly what was not delivered, and every line of the file decodes.
TEST_F(SpoolTest, AFaultAtAnyStepOfACommitRepeatsAndLosesNothing) {
  const std::string body(2000, 'z');
  for (const bool legacy : {false, true}) {
    faults::Walk walk(
        {faults::Failure::enospc, faults::Failure::eio, faults::Failure::short_write});
    while (walk.next()) {
      const std::string dev =
          std::string(legacy ? "legacy-" : "headed-") + std::to_string(walk.points());
      SCOPED_TRACE(dev + ": " + walk.name());
      std::string content;
      for (int i = 0; i < 60; ++i)
        content += link_proto::encode(entry(body, std::to_string(i))) + "\n";
      write_spool(dev, legacy ? content : internal::fresh_head_record() + content);
      const std::size_t widest = link_proto::encode(entry(body, "59")).size() + 1;
      const SpoolBatch batch = peeked(dev, 40 * widest);
      ASSERT_EQ(batch.count, 40u);
      walk.arm();
      const auto committed = store->commit(dev, batch.line_count);
      const bool fired = walk.fired();
      Names ids;
      for (const auto& e : test::entries(peeked(dev, SIZE_MAX)))
        ids.push_back(*e.msg_id);
      Names rest;
      for (int i = 40; i < 60; ++i)
        rest.push_back(std::to_string(i));
      EXPECT_EQ(ids, rest);
      files::for_each_line(read_all(store->spool_path(dev)), [&](std::string_view l) {
        EXPECT_TRUE(l.starts_with(R"({"spool_head")") ||
                    link_proto::decode<SpoolEntry>(l).has_value())
            << l.substr(0, 40);
      });
      if (!fired) {
        EXPECT_TRUE(committed.has_value());
        continue;
      }
    }
    EXPECT_GT(walk.points(), 10u);
  }
}

// Registering and appending: a fault at any step is reported, leaves no part of the entry and
// no half-made queue file, and the same call succeeds once it is gone.
TEST_F(SpoolTest, AFaultAtAnyStepOfRegisterOrAppendIsReportedAndUndone) {
  faults::Walk walk({faults::Failure::enospc, faults::Failure::eio, faults::Failure::short_write});
  while (walk.next()) {
    const std::string dev = "dev-" + std::to_string(walk.points());
    SCOPED_TRACE(dev + ": " + walk.name());
    walk.arm();
    const auto registered = store->register_device(dev);
    const auto appended = store->append(dev, entry("x"));
    const bool fired = walk.fired();
    if (!fired) continue;
    EXPECT_FALSE(registered.has_value() && appended.has_value()) << "the fault is reported";
    for (const auto& f : fs::directory_iterator(dir.path() / "spool"))
      EXPECT_FALSE(files::is_temp_name(f.path().filename().string())) << f.path();
    EXPECT_EQ(waiting(dev), appended ? Names{"x"} : Names{});
    ASSERT_TRUE(store->append(dev, entry("y")).has_value());
    EXPECT_EQ(waiting(dev), appended ? (Names{"x", "y"}) : Names{"y"});
  }
  EXPECT_GT(walk.points(), 10u);
}

// A phone draining with acknowledgement while the host is killed at any step (the cursor's
// write, its sync on another thread, the head's move, the next peek and hand-out, the store's
// close): after a restart the cursor the phone holds is accepted, cursors never go down, and
// every entry reaches the phone, with nothing left waiting once it has confirmed the last batch.
TEST_F(SpoolTest, AcknowledgedDrainsKilledAtAnyStepLoseNothingAndNeverGoBack) {
  const std::string body(2000, 'a');
  const std::size_t widest = link_proto::encode(entry(body, "39")).size() + 1;
  faults::Walk walk({faults::Failure::crash});
  while (walk.next()) {
    const std::string dev = "acked-" + std::to_string(walk.points());
    SCOPED_TRACE(dev + ": " + walk.name());
    std::string content = internal::fresh_head_record();
    for (int i = 0; i < 40; ++i)
      content += link_proto::encode(entry(body, std::to_string(i))) + "\n";
    write_spool(dev, content);
    std::set<std::string> held;
    std::uint64_t cursor = 0;
    // One drain: confirms the cursor held, takes a batch of 20 entries and its cursor. False
    // when a step failed or the batch was empty.
    auto drain = [&] {
      if (!store->acknowledge(dev, cursor)) return false;
      auto batch = store->peek(dev, 20 * widest);
      if (!batch) return false;
      auto next = store->hand_out(dev, batch->line_count);
      if (!next) return false;
      EXPECT_GE(*next, cursor) << "cursors never go down";
      for (const auto& e : test::entries(*batch))
        held.insert(*e.msg_id);
      cursor = *next;
      return batch->count > 0;
    };
    ASSERT_TRUE(drain());
    walk.arm();
    for (int i = 0; i < 10 && drain(); ++i) {
    }
    store.reset();  // the host dies: what it had not finished stays unfinished
    walk.fired();
    reopen();
    for (int i = 0; i < 10 && drain(); ++i) {
    }
    EXPECT_EQ(held.size(), 40u);
    auto cursors = store->cursors(dev);
    ASSERT_TRUE(cursors.has_value());
    EXPECT_EQ(cursors->committed, cursor);
    EXPECT_EQ(waiting(dev), Names{});
  }
  EXPECT_GT(walk.points(), 5u);
}

// An acknowledged drain of a device whose cursor file an earlier version wrote ("COMMITTED
// GIVEN" in decimal) goes on from its cursors.
TEST_F(SpoolTest, CursorFilesOfEarlierVersionsKeepTheirCursors) {
  for (const char* b : {"A", "B", "C"})
    put("dev", b);
  ASSERT_TRUE(files::replace_file(store->cursor_path("dev"), "7 9\n").has_value());
  EXPECT_EQ(store->cursors("dev").value_or(Cursors{}), (Cursors{7, 9}));
  auto beyond = store->acknowledge("dev", 10);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "ack beyond what was delivered: cursor 10, delivered up to 9");
  ASSERT_TRUE(store->acknowledge("dev", 8).has_value());  // drops "A"
  EXPECT_EQ(bodies(peeked("dev")), (Names{"B", "C"}));
  EXPECT_EQ(store->hand_out("dev", 2).value_or(0), 10u);
  reopen();
  EXPECT_EQ(store->cursors("dev").value_or(Cursors{}), (Cursors{8, 10}));
  ASSERT_TRUE(store->acknowledge("dev", 10).has_value());
  EXPECT_EQ(waiting("dev"), Names{});
  ASSERT_TRUE(files::replace_file(store->cursor_path("dev"), "8 x\n").has_value());
  EXPECT_FALSE(store->cursors("dev").has_value()) << "damaged";
}

// A head record whose newer slot was torn by a crash falls back to the older slot: only the last
// drain is delivered again.
TEST_F(SpoolTest, ATornHeadSlotFallsBackToThePreviousHead) {
  for (const char* b : {"A", "B", "C"})
    put("dev", b);
  ASSERT_TRUE(store->commit("dev", 1).has_value());  // A delivered
  ASSERT_TRUE(store->commit("dev", 1).has_value());  // B delivered, into the other slot
  EXPECT_EQ(waiting("dev"), Names{"C"});
  std::string text = read_all(store->spool_path("dev"));
  // Spoil whichever slot is newer: one of the two becomes undecodable.
  for (std::size_t at : {std::size_t{16}, std::size_t{61}}) {
    std::string spoiled = text;
    spoiled[at + 40] = spoiled[at + 40] == '0' ? '1' : '0';
    write_spool("dev", spoiled);
    const Names left = waiting("dev");
    EXPECT_TRUE(left == Names{"C"} || left == (Names{"B", "C"})) << testing::PrintToString(left);
  }
}

TEST_F(SpoolTest, WalkBackGoesFromTheEndToTheHead) {
  for (const char* b : {"A", "B", "C", "D"})
    put("dev", b);
  ASSERT_TRUE(store->commit("dev", 1).has_value());
  Names got;
  auto all = store->walk_back("dev", [&](const SpoolEntry& e) {
    got.push_back(e.body);
    return true;
  });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(got, (Names{"D", "C", "B"})) << "newest first, delivered ones not among them";
  got.clear();
  ASSERT_TRUE(store
                  ->walk_back("dev",
                              [&](const SpoolEntry& e) {
                                got.push_back(e.body);
                                return e.body != "C";
                              })
                  .has_value());
  EXPECT_EQ(got, (Names{"D", "C"}));
  EXPECT_TRUE(store->walk_back("none", [](const SpoolEntry&) { return true; }).has_value());
}

TEST_F(SpoolTest, FailuresAreReported) {
  fs::create_directory(store->spool_path("dir"));
  for (auto r :
       {store->register_device("dir"), store->append("dir", entry("x")), store->commit("dir", 1)})
    EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(store->peek("dir").has_value());
  EXPECT_FALSE(store->pending("dir").has_value());
}

// Devices whose names make too long a file name have queues of their own under bounded file
// names, are listed by their names as given, drain with acknowledgement, and leave no name file
// behind when they go.
TEST_F(SpoolTest, LongDeviceNamesAreListedDrainedAndRemovedAsGiven) {
  const std::string e = "\xc3\xa9";
  const Names names = {std::string(300, 'x') + "1", std::string(300, 'x') + "2",
                       std::string(190, 'a') + e + e, std::string(1000, 'p')};
  for (const auto& name : names)
    ASSERT_TRUE(store->register_device(name).has_value());
  ASSERT_TRUE(store->register_device("pixel-8").has_value());
  Names expected = names;
  expected.push_back("pixel-8");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store->devices(), expected);
  ASSERT_TRUE(store->append_all(std::vector<SpoolEntry>{entry("to all")}));
  put(names[0], "only the first");
  reopen();
  EXPECT_EQ(store->devices(), expected) << "after a restart";
  EXPECT_EQ(waiting(names[0]), (Names{"to all", "only the first"}));
  EXPECT_EQ(waiting(names[1]), Names{"to all"});
  for (const auto& name : names) {
    EXPECT_LE(store->spool_path(name).filename().string().size(), 210u);
    const SpoolBatch batch = peeked(name);
    auto cursor = store->hand_out(name, batch.line_count);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().message;
    ASSERT_TRUE(store->acknowledge(name, *cursor));
    EXPECT_EQ(waiting(name), Names{});
  }
  fs::path name_file = store->spool_path(names[3]);
  name_file.replace_extension(".name");
  ASSERT_TRUE(fs::exists(name_file));
  EXPECT_EQ(store->remove_device(names[3]), Result<bool>(true));
  EXPECT_FALSE(fs::exists(name_file)) << "the name goes with the queue";
  expected.erase(std::find(expected.begin(), expected.end(), names[3]));
  EXPECT_EQ(store->devices(), expected);
  ASSERT_TRUE(store->register_device(names[3]).has_value()) << "paired again";
  EXPECT_TRUE(fs::exists(name_file));
}

TEST_F(SpoolTest, RemoveDeviceForgetsTheDeviceAndWhatWaitedForIt) {
  ASSERT_TRUE(store->register_device("pixel").has_value());
  ASSERT_TRUE(store->register_device("tablet").has_value());
  put("pixel", "one");
  EXPECT_EQ(store->remove_device("pixel"), Result<bool>(true));
  EXPECT_EQ(store->devices(), Names{"tablet"});
  EXPECT_EQ(waiting("pixel"), Names{});
  EXPECT_EQ(store->remove_device("pixel"), Result<bool>(false));
  EXPECT_EQ(store->remove_device("never-paired"), Result<bool>(false));
}

// Another process that holds the store's lock (a host rewriting a spool) keeps an unpair waiting
// until it lets go.
TEST_F(SpoolTest, RemoveDeviceWaitsForAWriterInAnotherProcess) {
  ASSERT_TRUE(store->register_device("pixel").has_value());
  const fs::path spool_dir = store->spool_path("pixel").parent_path();
  const int held = ::open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto other = SpoolStore::open(dir.path());
  ASSERT_TRUE(other.has_value());
  Result<bool> removed = false;
  std::thread unpair([&] { removed = (*other)->remove_device("pixel"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(store->spool_path("pixel")));
  ::close(held);
  unpair.join();
  EXPECT_EQ(removed, Result<bool>(true));
  EXPECT_FALSE(fs::exists(store->spool_path("pixel")));
}

TEST(SpoolOpen, CreatesOwnerOnlyDirectoriesAndFiles) {
  files::TestDir dir;
  auto store = SpoolStore::open(dir.path() / "state");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(fs::status(dir.path() / "state" / "spool").permissions(), fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE((*store)->register_device("a").has_value());
  ASSERT_TRUE((*store)->append("b", entry("x")).has_value());
  ASSERT_TRUE((*store)->commit("b", 1).has_value());
  EXPECT_EQ(fs::status((*store)->spool_path("a")).permissions(), rw);
  EXPECT_EQ(fs::status((*store)->spool_path("b")).permissions(), rw);

  ASSERT_TRUE(files::replace_file(dir.path() / "file", "x").has_value());
  EXPECT_FALSE(SpoolStore::open(dir.path() / "file").has_value());
}

// Registering stops at the limit for new devices only; a device already registered registers
// again. Names differing only in characters outside the file-name set are different devices.
TEST_F(SpoolTest, RegisteringStopsAtTheLimitForNewDevicesOnly) {
  struct Step {
    const char* device;
    bool registered;
  };
  const Step steps[] = {
      {"pixel", true}, {"a b", true},  {"tablet", false},
      {"pixel", true}, {"a_b", false}, {"a b", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.device);
    auto r = store->register_device(step.device, 2);
    EXPECT_EQ(r.has_value(), step.registered);
    if (r) continue;
    EXPECT_EQ(r.error().kind, ErrorKind::too_large);
    EXPECT_EQ(r.error().message, "this host pairs at most 2 device(s)");
  }
  EXPECT_EQ(store->devices(), (Names{"a b", "pixel"}));
}

}  // namespace
}  // namespace linkhost
