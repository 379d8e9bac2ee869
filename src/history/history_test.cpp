#include "history/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file_faults.hpp"
#include "base/files.hpp"
#include "history/test_rows.hpp"
#include "proto/json.hpp"
#include "testing/dir.hpp"
#include "testing/fault_walk.hpp"

namespace linkhost {
namespace {

using link_proto::Direction;
using link_proto::HistoryEntry;
namespace fs = std::filesystem;

HistoryEntry row(std::optional<std::string> id, std::string body) {
  return HistoryEntry{.msg_id = std::move(id),
                      .ts_ms = 1700000000000,
                      .dir = Direction::In,
                      .from = "alice",
                      .body = std::move(body),
                      .json = std::nullopt};
}

std::vector<std::string> bodies(const std::vector<HistoryEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.body);
  return out;
}

std::string read_all(const fs::path& path) {
  auto text = files::read_file(path);
  return text ? *text : "";
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = HistoryStore::open(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
  }

  std::vector<std::string> fetched(std::string_view endpoint, std::uint64_t limit) {
    auto rows = test::fetch(*store, endpoint, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    return rows ? bodies(*rows) : std::vector<std::string>{"<error>"};
  }

  bool appended(std::string_view endpoint, const HistoryEntry& entry) {
    auto r = store->append(endpoint, entry);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(false);
  }

  // Writes raw bytes as the log of `endpoint`, as a crash or another program might leave it.
  void write_log(std::string_view endpoint, std::string_view content) {
    ASSERT_TRUE(files::replace_file(store->log_path(endpoint), content).has_value());
  }

  files::TestDir dir;
  std::shared_ptr<HistoryStore> store;
};

TEST_F(HistoryTest, DropsRepeatedIdsAndKeepsEntriesWithoutId) {
  EXPECT_TRUE(appended("ep", row("A", "first A")));
  EXPECT_TRUE(appended("ep", row("B", "B")));
  EXPECT_FALSE(appended("ep", row("A", "second A")));
  EXPECT_TRUE(appended("ep", row(std::nullopt, "same")));
  EXPECT_TRUE(appended("ep", row(std::nullopt, "same")));
  EXPECT_TRUE(appended("other", row("A", "A elsewhere"))) << "ids are per endpoint";
  EXPECT_EQ(fetched("ep", 0), (std::vector<std::string>{"first A", "B", "same", "same"}));
}

// An answer sent and a message received may carry the same id: they are different rows.
TEST_F(HistoryTest, RepeatedIdsAreRepeatsOnlyInTheSameDirection) {
  HistoryEntry sent = row("X", "sent");
  sent.dir = Direction::Out;
  EXPECT_TRUE(appended("ep", sent));
  EXPECT_TRUE(store->logged("ep", Direction::Out, "X"));
  EXPECT_FALSE(store->logged("ep", Direction::In, "X"));
  EXPECT_TRUE(appended("ep", row("X", "received")));
  EXPECT_FALSE(appended("ep", row("X", "received again")));
  sent.body = "sent again";
  EXPECT_FALSE(appended("ep", sent));
  EXPECT_EQ(fetched("ep", 0), (std::vector<std::string>{"sent", "received"}));
}

// Rows for several logs go in as one unit: all of them or, when any file fails, none.
TEST_F(HistoryTest, AppendRowsIsAllOrNothing) {
  using Row = HistoryStore::Row;
  const std::vector<Row> rows = {
      {"alice", row("A1", "a1")},          {"bob", row("B1", "b1")},
      {"alice", row("A1", "a1 again")},    {"alice", row("A2", "a2")},
      {"bob", row(std::nullopt, "no id")}, {"carol", row("B1", "c")},
  };
  ASSERT_TRUE(appended("alice", row("A0", "a0")));
  // bob's log cannot be written: nothing of the unit stays, and no id is taken as known.
  fs::create_directory(store->log_path("bob"));
  auto failed = store->append_rows(rows);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("bob.jsonl"), std::string::npos) << failed.error().message;
  EXPECT_EQ(read_all(store->log_path("alice")), link_proto::encode(row("A0", "a0")) + "\n");
  EXPECT_FALSE(fs::exists(store->log_path("carol")));
  EXPECT_FALSE(store->logged("alice", Direction::In, "A1"));

  fs::remove(store->log_path("bob"));
  auto written = store->append_rows(rows);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, (std::vector<bool>{true, true, false, true, true, true}));
  EXPECT_EQ(fetched("alice", 0), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(fetched("bob", 0), (std::vector<std::string>{"b1", "no id"}));
  EXPECT_EQ(fetched("carol", 0), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(store->logged("alice", Direction::In, "A2"));
}

// tail copies compact rows as they are stored, re-encodes the others, never holds more than its
// budget, and skips (and names) a row too large for any answer without losing its neighbours.
TEST_F(HistoryTest, TailIsBoundedAndCopiesCompactRows) {
  const std::string a = link_proto::encode(row("A", "a"));
  const std::string b_loose = R"({ "ts_ms" : 1, "dir":"in","from":"x","body":"b"})";
  const std::string b = link_proto::encode(HistoryEntry{{}, 1, Direction::In, "x", "b", {}});
  const std::string huge = link_proto::encode(row("H", std::string(300, 'h')));
  const std::string c = link_proto::encode(row("C", "c"));
  write_log("ep", a + "\n" + b_loose + "\n" + huge + "\n" + "junk\n" + c + "\n");
  const std::size_t fits_all = a.size() + b.size() + c.size() + 2;
  struct Case {
    std::uint64_t limit;
    std::size_t budget;
    std::optional<std::string> rows;  // nothing: too large
    std::vector<std::string> too_large;
  };
  const Case cases[] = {
      {0, fits_all, a + "," + b + "," + c, {"H"}},
      {2, fits_all, b + "," + c, {"H"}},
      {1, fits_all, c, {}},
      {0, fits_all - 1, std::nullopt, {"H"}},
      {2, b.size() + c.size(), std::nullopt, {"H"}},
      {0, fits_all + huge.size() + 1, a + "," + b + "," + huge + "," + c, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE("limit " + std::to_string(cs.limit) + " budget " + std::to_string(cs.budget));
    auto tail = store->tail("ep", cs.limit, cs.budget);
    if (!cs.rows) {
      ASSERT_FALSE(tail.has_value());
      EXPECT_EQ(tail.error().kind, ErrorKind::too_large);
      continue;
    }
    ASSERT_TRUE(tail.has_value()) << tail.error().message;
    EXPECT_EQ(tail->rows, *cs.rows);
    EXPECT_EQ(tail->too_large, cs.too_large);
  }
}

TEST_F(HistoryTest, KnownIdsSurviveARestart) {
  ASSERT_TRUE(appended("ep", row("A", "first")));
  auto reopened = HistoryStore::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  store = *reopened;
  EXPECT_FALSE(appended("ep", row("A", "again")));
  EXPECT_EQ(fetched("ep", 0), (std::vector<std::string>{"first"}));
}

// A repeat is recognised while its first copy is among the newest `recent_ids` rows with an id
// of its endpoint, whether the endpoint's ids were held all along, dropped for other endpoints
// and read back, or read after a restart; rows without an id take no place in the window.
TEST_F(HistoryTest, RepeatsAreRecognisedWithinTheWindowOfRecentRows) {
  struct Case {
    std::size_t endpoints;
    bool restart;
  };
  for (const auto [endpoints, restart] : {Case{8, false}, Case{1, false}, Case{8, true}}) {
    SCOPED_TRACE("endpoints " + std::to_string(endpoints) + (restart ? ", restart" : ""));
    const files::TestDir here;
    const HistoryWindow window{.recent_ids = 3, .endpoints = endpoints};
    auto opened = HistoryStore::open(here.path(), window);
    ASSERT_TRUE(opened.has_value());
    auto s = *opened;
    auto add = [&](std::string_view endpoint, std::optional<std::string> id) {
      auto written = s->append(endpoint, row(std::move(id), "x"));
      EXPECT_TRUE(written.has_value());
      return written.value_or(false);
    };
    for (const char* id : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(add("ep", id));
      ASSERT_TRUE(add("ep", std::nullopt));
      ASSERT_TRUE(add(std::string("other-") + id, id));
    }
    if (restart) s = *HistoryStore::open(here.path(), window);
    EXPECT_FALSE(add("ep", "d"));
    EXPECT_FALSE(add("other-d", "d"));
    EXPECT_FALSE(add("ep", "b"));
    EXPECT_TRUE(s->logged("ep", Direction::In, "c"));
    EXPECT_FALSE(s->logged("ep", Direction::In, "a"));
    EXPECT_TRUE(add("ep", "a")) << "a is older than the window";
    EXPECT_TRUE(add("ep", "b")) << "the window moved on: c, d, a";
    EXPECT_FALSE(add("ep", "a"));
    EXPECT_FALSE(add("other-a", "a"));
  }
}

// The inbound writers resend every line they hold unacknowledged after a reconnect: however those
// are spread over senders, and with fewer senders held than there are, every one is a repeat.
TEST_F(HistoryTest, ResentUnacknowledgedMessagesAreRepeatsAcrossSenders) {
  constexpr std::size_t in_flight = 100;
  auto opened = HistoryStore::open(dir.path(), {.recent_ids = in_flight, .endpoints = 2});
  ASSERT_TRUE(opened.has_value());
  store = *opened;
  const std::vector<std::string> senders = {"s0", "s1", "s2"};
  std::vector<HistoryStore::Row> rows;
  for (std::size_t i = 0; i < in_flight; ++i)
    for (const auto& sender : senders)
      rows.push_back({sender, row(sender + "-" + std::to_string(i), "m")});
  auto first = store->append_rows(rows);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::count(first->begin(), first->end(), true), static_cast<long>(rows.size()));
  auto again = store->append_rows(rows);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::count(again->begin(), again->end(), true), 0);
  for (const auto& r : rows)
    EXPECT_FALSE(appended(r.endpoint, r.entry)) << r.endpoint << " " << *r.entry.msg_id;
  for (const auto& sender : senders)
    EXPECT_EQ(fetched(sender, 0).size(), in_flight);
}

TEST_F(HistoryTest, WritesEntriesExactlyAsGivenOneLineEach) {
  HistoryEntry full{.msg_id = "m1",
                    .ts_ms = 18446744073709551615u,
                    .dir = Direction::Out,
                    .from = "bob",
                    .body = "two\nlines",
                    .json = R"({"msg-id":"m1"})"};
  ASSERT_TRUE(appended("ep", full));
  ASSERT_TRUE(appended("ep", row(std::nullopt, "")));
  EXPECT_EQ(read_all(store->log_path("ep")),
            link_proto::encode(full) + "\n" + link_proto::encode(row(std::nullopt, "")) + "\n");
  auto rows = test::fetch(*store, "ep", 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], full);
}

TEST_F(HistoryTest, LimitKeepsTheNewestEntriesInFileOrder) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(appended("ep", row("id" + std::to_string(i), "b" + std::to_string(i))));
  const std::vector<std::string> all = {"b0", "b1", "b2", "b3", "b4"};
  const std::pair<std::uint64_t, std::vector<std::string>> cases[] = {
      {0, all}, {1, {"b4"}}, {2, {"b3", "b4"}}, {5, all}, {6, all}, {UINT64_MAX, all},
  };
  for (const auto& [limit, want] : cases)
    EXPECT_EQ(fetched("ep", limit), want) << limit;
}

TEST_F(HistoryTest, EveryNameHasALogOfItsOwn) {
  ASSERT_TRUE(appended("a/b", row("X", "via slash")));
  EXPECT_TRUE(fs::exists(dir.path() / "history" / "a%2Fb.jsonl"));
  EXPECT_EQ(fetched("a/b", 0), (std::vector<std::string>{"via slash"}));
  EXPECT_TRUE(fetched("never", 0).empty());
  EXPECT_TRUE(fetched("never", 3).empty());
  EXPECT_FALSE(fs::exists(store->log_path("never"))) << "reads create nothing";

  // "a_b" once shared the file of "a/b": now its log and its ids are its own.
  EXPECT_TRUE(appended("a_b", row("X", "via underscore, same id")));
  EXPECT_FALSE(appended("a_b", row("X", "via underscore, same id again")));
  EXPECT_EQ(fetched("a/b", 0), (std::vector<std::string>{"via slash"}));
  EXPECT_EQ(fetched("a_b", 0), (std::vector<std::string>{"via underscore, same id"}));
  EXPECT_EQ(fetched("?", 0), std::vector<std::string>{});
  ASSERT_TRUE(appended("?", row("Q", "unknown sender")));
  EXPECT_TRUE(fs::exists(dir.path() / "history" / "%3F.jsonl"));
}

// Endpoints whose names make too long a file name log under bounded file names of their own,
// with the name kept beside each; repeats are still recognised by name.
TEST_F(HistoryTest, LongNamesHaveLogsOfTheirOwnWithTheirNamesBeside) {
  const std::string one = std::string(1000, 'x') + "1", two = std::string(1000, 'x') + "2";
  ASSERT_TRUE(appended(one, row("A", "to one")));
  ASSERT_TRUE(appended(two, row("A", "to two, same id")));
  EXPECT_FALSE(appended(one, row("A", "a repeat")));
  EXPECT_EQ(fetched(one, 0), std::vector<std::string>{"to one"});
  EXPECT_EQ(fetched(two, 0), std::vector<std::string>{"to two, same id"});
  for (const auto& name : {one, two}) {
    const fs::path log = store->log_path(name);
    EXPECT_NE(store->log_path(one), store->log_path(two));
    EXPECT_LE(log.filename().string().size(), 210u);
    EXPECT_EQ(paths::listed_name(log.parent_path(), log.filename().string()), name);
  }
}

// create_logs makes the missing logs empty, and has_log tells which exist.
TEST_F(HistoryTest, CreateLogsMakesEmptyLogsThatHasLogSees) {
  const std::string long_name(400, 'l');
  ASSERT_TRUE(appended("known", row("K", "k")));
  EXPECT_FALSE(store->has_log("new"));
  EXPECT_FALSE(store->has_log(long_name));
  const std::vector<HistoryStore::Row> rows = {
      {"known", row("A", "a")}, {"new", row("B", "b")}, {long_name, row("C", "c")}};
  ASSERT_TRUE(store->create_logs(rows));
  EXPECT_EQ(read_all(store->log_path("new")), "");
  EXPECT_EQ(fetched("known", 0), std::vector<std::string>{"k"}) << "an existing log is kept";
  for (const char* name : {"known", "new"})
    EXPECT_TRUE(store->has_log(name)) << name;
  EXPECT_TRUE(store->has_log(long_name));
  const fs::path log = store->log_path(long_name);
  EXPECT_EQ(paths::listed_name(log.parent_path(), log.filename().string()), long_name);
  fs::remove(store->log_path("known"));
  auto reopened = HistoryStore::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE((*reopened)->has_log("known")) << "deleted by hand";
}

// A log damaged by a crash or edited by hand: every line that is not an entry costs only itself.
TEST_F(HistoryTest, DamagedLinesCostOnlyThemselves) {
  const std::string a = link_proto::encode(row("A", "a"));
  const std::string b = link_proto::encode(row("B", "b"));
  const std::string c = link_proto::encode(row("C", "c"));
  // Valid JSON with a byte that is not UTF-8 inside a string.
  const std::string bad_utf8 = R"({"msg_id":"Z","ts_ms":1,"dir":"in","from":"x","body":")"
                               "\xff\"}";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"blank_line", a + "\n\n" + b + "\n", {"a", "b"}},
      {"foreign_line", a + "\nnot json\n{\"x\":1}\n" + b + "\n", {"a", "b"}},
      {"invalid_utf8", a + "\n" + bad_utf8 + "\n\xc3\x28\n" + b + "\n", {"a", "b"}},
      {"crlf_endings", a + "\r\n" + b + "\r\n", {"a", "b"}},
      {"last_line_without_lf", a + "\n" + b, {"a", "b"}},
      {"torn_last_line", a + "\n" + b + "\n" + c.substr(0, 20), {"a", "b"}},
      {"cut_inside_utf8", a + "\n" + b + "\n{\"msg_id\":\"\xe2\x82", {"a", "b"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string ep = "ep-" + cs.name;
    write_log(ep, cs.content);
    EXPECT_EQ(fetched(ep, 0), cs.bodies);
    EXPECT_EQ(fetched(ep, 1), std::vector<std::string>{cs.bodies.back()});
    // The id set is rebuilt from the damaged file: A and B are still known.
    EXPECT_FALSE(appended(ep, row("A", "dup")));
    EXPECT_FALSE(appended(ep, row("B", "dup")));
    EXPECT_TRUE(appended(ep, row("N", "new")));
    auto want = cs.bodies;
    want.push_back("new");
    EXPECT_EQ(fetched(ep, 0), want) << "the new entry is a whole line";
    EXPECT_EQ(fetched(ep, 2), (std::vector<std::string>{cs.bodies.back(), "new"}));
  }
}

// The backward read with a limit must give exactly the tail of the full read, also when lines
// straddle its block boundaries and the log holds every kind of damaged line.
TEST_F(HistoryTest, LimitedFetchIsTheTailOfTheFullFetch) {
  std::string content;
  for (int i = 0; i < 300; ++i) {
    const auto body = std::string(static_cast<std::size_t>(i * 37 % 1500), 'x') + std::to_string(i);
    content += link_proto::encode(row("id" + std::to_string(i), body));
    switch (i % 7) {
      case 0:
        content += "\r\n";
        break;
      case 1:
        content += "\n\n";
        break;
      case 2:
        content += "\ngarbage\xff\n";
        break;
      case 3:
        content += "\n" + std::string(70000, 'g') + "\n";
        break;  // a line longer than a block
      default:
        content += "\n";
    }
  }
  content += link_proto::encode(row("last", "last-without-lf"));
  write_log("ep", content);
  auto all = test::fetch(*store, "ep", 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 301u);
  for (std::uint64_t limit : {1, 2, 3, 7, 50, 99, 150, 299, 300, 301, 302, 1000}) {
    auto tail = test::fetch(*store, "ep", limit);
    ASSERT_TRUE(tail.has_value());
    const auto n = std::min<std::size_t>(limit, all->size());
    EXPECT_EQ(*tail,
              std::vector<HistoryEntry>(all->end() - static_cast<std::ptrdiff_t>(n), all->end()))
        << "limit " << limit;
  }
}

TEST_F(HistoryTest, FailedWriteRecordsNoId) {
  // A directory where the log should be makes the append fail.
  fs::create_directory(store->log_path("ep"));
  auto failed = store->append("ep", row("A", "a"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("ep.jsonl"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(test::fetch(*store, "ep", 0).has_value())
      << "an unreadable log is an error, not empty";
  EXPECT_FALSE(test::fetch(*store, "ep", 5).has_value());

  fs::remove(store->log_path("ep"));
  EXPECT_TRUE(appended("ep", row("A", "a"))) << "the failed entry was not taken as a duplicate";
}

TEST_F(HistoryTest, UnreadableLogIsReadAgainOnTheNextAppend) {
  fs::create_directory(store->log_path("ep"));
  ASSERT_FALSE(store->append("ep", row("A", "a")).has_value());
  fs::remove(store->log_path("ep"));
  // Meanwhile another store (or a restart) wrote B.
  write_log("ep", link_proto::encode(row("B", "b")) + "\n");
  EXPECT_FALSE(appended("ep", row("B", "b again")));
  EXPECT_EQ(fetched("ep", 0), std::vector<std::string>{"b"});
}

// A fault at any step of an append (every open, write, sync and rename, each as a full disk, a
// broken disk and a short write): reported, nothing of the row stays, what was logged before is
// intact and decodes, and once the fault is gone the same row is written.
TEST_F(HistoryTest, AFaultAtAnyStepOfAnAppendIsReportedAndUndone) {
  using files::faults::Failure;
  const std::string before = link_proto::encode(row("A", "a")) + "\n";
  files::faults::Walk walk({Failure::enospc, Failure::eio, Failure::short_write});
  while (walk.next()) {
    SCOPED_TRACE(walk.name());
    const std::string ep = "ep-" + std::to_string(walk.points());
    ASSERT_TRUE(appended(ep, row("A", "a")));
    walk.arm();
    auto r = store->append(ep, row("B", "b"));
    if (!walk.fired()) {
      EXPECT_TRUE(r.has_value() && *r);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "the fault is reported";
    EXPECT_EQ(read_all(store->log_path(ep)), before);
    EXPECT_FALSE(store->logged(ep, Direction::In, "B"));
    EXPECT_TRUE(appended(ep, row("B", "b")));
    EXPECT_EQ(fetched(ep, 0), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_GT(walk.points(), 5u);
}

TEST(HistoryOpen, CreatesOwnerOnlyDirectoriesAndReportsFailure) {
  files::TestDir dir;
  auto store = HistoryStore::open(dir.path() / "state" / "deeper");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(fs::status(dir.path() / "state" / "deeper" / "history").permissions(),
            fs::perms::owner_all);
  ASSERT_TRUE((*store)->append("ep", row("A", "a")).has_value());
  EXPECT_EQ(fs::status((*store)->log_path("ep")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(files::replace_file(dir.path() / "file", "x").has_value());
  EXPECT_FALSE(HistoryStore::open(dir.path() / "file").has_value());
}

}  // namespace
}  // namespace linkhost
