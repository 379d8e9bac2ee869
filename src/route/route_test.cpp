#include "route/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file_faults.hpp"
#include "base/files.hpp"
#include "history/test_rows.hpp"
#include "proto/json.hpp"
#include "spool/test_entries.hpp"
#include "testing/dir.hpp"
#include "testing/fault_walk.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Mint, MakesDistinctVersion4Ids) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string id = mint();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_GT(variants.size(), 1u) << "the variant digit keeps its two random bits";
}

TEST(InboundLine, DecodesHeadersInOrderAndTheBody) {
  auto m = parse_inbound_line(
      R"({"headers":[["from","bob"],["type","note"],["json","{\"msg-id\":\"1\"}"],["from","x"]],"extra":[1,{}],"body":"hi\nthere"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(
      m->headers,
      (Headers{{"from", "bob"}, {"type", "note"}, {"json", R"({"msg-id":"1"})"}, {"from", "x"}}));
  EXPECT_EQ(m->body, "hi\nthere");
  auto empty = parse_inbound_line(R"( {"body":"","headers":[]} )");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->headers.empty());
}

TEST(InboundLine, RefusesWhatIsNotAMessageWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"hello", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"headers":[]})", "missing field `body`"},
      {R"({"body":"x"})", "missing field `headers`"},
      {R"({"headers":{},"body":"x"})", "`headers` is not a list"},
      {R"({"headers":[["from"]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[["from","a","b"]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[["from",1]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[],"body":5})", "`body` is not a string"},
      {R"({"headers":[],"body":"x","body":"y"})", "duplicate field `body`"},
      {R"({"headers":[],"body":"x"} trailing)", "trailing characters at line 1 column 27"},
      {"{\"headers\":[],\"body\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 23"},
  };
  for (const auto& [line, reason] : cases) {
    SCOPED_TRACE(line);
    auto m = parse_inbound_line(line);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, reason);
  }
}

TEST(Header, FirstExactMatchWins) {
  const InboundMessage m{
      .headers = {{"from", "first"}, {"From", "capital"}, {"from", "second"}, {"json", ""}},
      .body = ""};
  EXPECT_EQ(header(m, "from"), "first");
  EXPECT_EQ(header(m, "From"), "capital");
  EXPECT_EQ(header(m, "json"), "") << "an empty value is present";
  EXPECT_EQ(header(m, "type"), std::nullopt);
  EXPECT_EQ(header(m, "fro"), std::nullopt);
}

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override { open_on(dir.path()); }

  // Both stores on `state_dir`, as at a (re)start.
  void open_on(const fs::path& state_dir) {
    history.reset();
    spools.reset();
    auto h = HistoryStore::open(state_dir);
    auto s = SpoolStore::open(state_dir);
    ASSERT_TRUE(h.has_value() && s.has_value());
    history = *h;
    spools = *s;
  }

  void register_devices(std::initializer_list<const char*> names) {
    for (const char* n : names)
      ASSERT_TRUE(spools->register_device(n).has_value());
  }

  // Runs inbound and returns the lines that report it, each ended by a line feed.
  std::string route(const Headers& headers, const std::string& body = "hello") {
    const InboundOutcome outcome =
        inbound(*history, *spools, InboundMessage{.headers = headers, .body = body});
    std::string report;
    for (const auto& line : report_lines(outcome))
      report += line + "\n";
    return report;
  }

  std::vector<link_proto::HistoryEntry> logged(std::string_view endpoint) {
    auto rows = test::fetch(*history, endpoint, 0);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<link_proto::HistoryEntry>{});
  }

  std::vector<link_proto::SpoolEntry> queued(std::string_view device) {
    auto batch = spools->peek(device, SIZE_MAX);
    EXPECT_TRUE(batch.has_value());
    return batch ? test::entries(*batch) : std::vector<link_proto::SpoolEntry>{};
  }

  // The message ids queued for `device`, in order.
  std::vector<std::string> ids_queued(std::string_view device) {
    std::vector<std::string> ids;
    for (const auto& e : queued(device))
      ids.push_back(e.msg_id.value_or("?"));
    return ids;
  }

  std::vector<std::string> ids_logged(std::string_view endpoint) {
    std::vector<std::string> ids;
    for (const auto& r : logged(endpoint))
      ids.push_back(r.msg_id.value_or("?"));
    return ids;
  }

  files::TestDir dir;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<SpoolStore> spools;
};

// How the headers become the history row and the spool entries.
TEST_F(InboundTest, BuildsBothEntriesFromTheHeaders) {
  struct Case {
    std::string name;
    Headers headers;
    std::string endpoint;  // the history the row lands in
    std::string from, kind;
    std::optional<std::string> json;
    std::optional<std::string> id;  // nothing: a minted id
  };
  const std::vector<Case> cases = {
      {"no_json", {{"type", "note"}, {"from", "alice"}}, "alice", "alice", "note", {}, {}},
      {"own_id",
       {{"from", "bob"}, {"json", R"({"x":1,"msg-id":"m-1"})"}},
       "bob",
       "bob",
       "msg",
       R"({"x":1,"msg-id":"m-1"})",
       "m-1"},
      {"no_from", {{"type", "t"}}, "?", "?", "t", {}, {}},
      {"payload_not_json",
       {{"from", "carol"}, {"json", "not json"}},
       "carol",
       "carol",
       "msg",
       "not json",
       {}},
      {"numeric_id",
       {{"from", "dave"}, {"json", R"({"msg-id":7})"}},
       "dave",
       "dave",
       "msg",
       R"({"msg-id":7})",
       {}},
      {"two_from_headers",
       {{"from", "first"}, {"from", "second"}},
       "first",
       "first",
       "msg",
       {},
       {}},
      {"empty_values_used", {{"from", ""}, {"type", ""}, {"json", ""}}, "", "", "", "", {}},
  };
  register_devices({"p1", "p2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "body of " + c.name;
    EXPECT_EQ(route(c.headers, body), "inbound from=" + c.from + " spooled to 2 device(s)\n");

    const auto rows = logged(c.endpoint);
    ASSERT_FALSE(rows.empty());
    const auto& row = rows.back();
    ASSERT_TRUE(row.msg_id.has_value());
    if (c.id) {
      EXPECT_EQ(*row.msg_id, *c.id);
    } else {
      EXPECT_TRUE(is_uuid_v4(*row.msg_id)) << *row.msg_id;
    }
    EXPECT_EQ(row.dir, link_proto::Direction::In);
    EXPECT_EQ(row.from, c.from);
    EXPECT_EQ(row.body, body);
    EXPECT_EQ(row.json, c.json);

    for (const char* dev : {"p1", "p2"}) {
      const auto spooled = queued(dev);
      ASSERT_FALSE(spooled.empty());
      const link_proto::SpoolEntry want{.msg_id = row.msg_id,
                                        .ts_ms = row.ts_ms,
                                        .from = c.from,
                                        .kind = c.kind,
                                        .body = body,
                                        .json = c.json};
      EXPECT_EQ(spooled.back(), want) << dev;
    }
  }
  // "?" and "" have logs of their own.
  EXPECT_TRUE(fs::exists(dir.path() / "history" / "%3F.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "history" / "%.jsonl"));
}

InboundMessage with_id(const std::string& from, const std::string& id, std::string body = "b") {
  return InboundMessage{.headers = {{"from", from}, {"json", R"({"msg-id":")" + id + R"("})"}},
                        .body = std::move(body)};
}

// A writer that did not get its acknowledgement sends the message again: it is acknowledged as
// stored and queued no second time.
TEST_F(InboundTest, RepeatedIdIsStoredOnce) {
  register_devices({"p1", "p2"});
  const Headers headers = {{"from", "bob"}, {"json", R"({"msg-id":"same"})"}};
  EXPECT_EQ(route(headers), "inbound from=bob spooled to 2 device(s)\n");
  EXPECT_EQ(route(headers), "inbound from=bob already stored: msg_id same\n");
  const InboundOutcome again = inbound(*history, *spools, with_id("bob", "same"));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(acknowledgement(again), R"({"stored":"same"})");
  EXPECT_EQ(logged("bob").size(), 1u);
  for (const char* dev : {"p1", "p2"})
    EXPECT_EQ(ids_queued(dev), std::vector<std::string>{"same"}) << dev;
  // The same id from another sender is another message.
  EXPECT_EQ(route({{"from", "carol"}, {"json", R"({"msg-id":"same"})"}}),
            "inbound from=carol spooled to 2 device(s)\n");
}

TEST_F(InboundTest, WithoutDevicesTheMessageIsStillLogged) {
  EXPECT_EQ(route({{"from", "alice"}}), "inbound from=alice spooled to 0 device(s)\n");
  EXPECT_EQ(logged("alice").size(), 1u);
  EXPECT_TRUE(spools->devices().empty());
}

// A message whose history row or queue entry would not fit in a frame would be lost at the next
// drain or break every fetch of its sender: it is refused at the door and stored nowhere.
TEST_F(InboundTest, MessagesTooLargeForAFrameAreRefused) {
  register_devices({"p1"});
  const std::string fits(drain_budget - 200, 'x');
  const std::string too_big(drain_budget, 'x');
  const std::string escapes(drain_budget / 3, '\x01');  // \u0001 each: six times as long stored
  const std::vector<InboundMessage> messages = {
      with_id("bob", "fits", fits), with_id("bob", "big", too_big),
      with_id("bob", "escapes", escapes), with_id("bob", "after", "ok")};
  const auto outcomes = linkhost::route(*history, *spools, messages);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_FALSE(outcomes[0].refusal.has_value());
  for (std::size_t i : {1, 2}) {
    ASSERT_TRUE(outcomes[i].refusal.has_value()) << i;
    EXPECT_EQ(outcomes[i].refusal->kind, ErrorKind::too_large);
    EXPECT_TRUE(acknowledgement(outcomes[i]).starts_with(R"({"refused":"message too large: )"))
        << acknowledgement(outcomes[i]);
  }
  EXPECT_FALSE(outcomes[3].refusal.has_value());
  EXPECT_EQ(ids_logged("bob"), (std::vector<std::string>{"fits", "after"}));
  EXPECT_EQ(ids_queued("p1"), (std::vector<std::string>{"fits", "after"}));
}

// Messages that arrive together share one write and one sync per file.
TEST_F(InboundTest, ABatchSharesItsSyncs) {
  register_devices({"p1", "p2", "p3"});
  std::vector<InboundMessage> messages;
  for (int i = 0; i < 20; ++i)
    messages.push_back(with_id(i % 2 ? "alice" : "bob", "m" + std::to_string(i)));
  files::faults::clear();
  const auto outcomes = linkhost::route(*history, *spools, messages);
  EXPECT_EQ(files::faults::count(files::faults::Step::sync), 6u)
      << "3 queues and 2 logs, and the history directory once for the two new logs";
  for (const auto& o : outcomes)
    EXPECT_EQ(report_lines(o),
              std::vector<std::string>{"inbound from=" + o.from + " spooled to 3 device(s)"});
  EXPECT_EQ(queued("p2").size(), 20u);
  EXPECT_EQ(logged("alice").size() + logged("bob").size(), 20u);

  // A long run goes in units of at most 256 messages, each with its own syncs.
  messages.clear();
  for (int i = 0; i < 600; ++i)
    messages.push_back(with_id(i % 2 ? "alice" : "bob", "n" + std::to_string(i)));
  files::faults::clear();
  (void)linkhost::route(*history, *spools, messages);
  EXPECT_EQ(files::faults::count(files::faults::Step::sync), 15u) << "three units of 5 syncs";
  EXPECT_EQ(queued("p3").size(), 620u);
}

// Within a batch: a repeated message follows the first one's fate, and one sender whose log
// cannot be written costs the others nothing.
TEST_F(InboundTest, OneMessagesFaultCostsTheOthersNothing) {
  register_devices({"p1"});
  fs::create_directory(history->log_path("broken"));
  const std::vector<InboundMessage> messages = {with_id("alice", "a1"), with_id("broken", "x1"),
                                                with_id("alice", "a1"), with_id("broken", "x1"),
                                                with_id("alice", "a2")};
  const auto outcomes = linkhost::route(*history, *spools, messages);
  std::vector<std::string> acks;
  for (const auto& o : outcomes)
    acks.push_back(acknowledgement(o).substr(0, 12));
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"stored":"a)", R"({"refused":")", R"({"stored":"a)",
                                            R"({"refused":")", R"({"stored":"a)"}));
  EXPECT_TRUE(outcomes[2].duplicate);
  EXPECT_NE(outcomes[1].refusal->message.find("broken.jsonl"), std::string::npos);
  EXPECT_EQ(ids_queued("p1"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids_logged("alice"), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(InboundTest, AQueueFileThatIsNotARegularFileIsPassedOverAndNamed) {
  register_devices({"p1"});
  fs::create_directory(dir.path() / "spool" / "broken.jsonl");
  EXPECT_EQ(route({{"from", "alice"}}),
            "spool of device broken is not a regular file; not queued there\n"
            "inbound from=alice spooled to 1 device(s)\n");
  EXPECT_EQ(queued("p1").size(), 1u);
}

// A fault at any step of routing (every open, write, sync and rename, one after another, each
// as a full disk, a broken disk and a short write): the message is refused and stored nowhere,
// what was stored before is intact and every file decodes; once the fault is gone the same
// message is stored.
TEST_F(InboundTest, AFaultAtAnyStepRefusesTheMessageAndKeepsWhatWasStored) {
  using files::faults::Failure;
  const std::vector<std::string> devices = {"p1", "p2", "p3"};
  files::faults::Walk walk({Failure::enospc, Failure::eio, Failure::short_write});
  while (walk.next()) {
    SCOPED_TRACE(walk.name());
    open_on(dir.path() / std::to_string(walk.points()));
    for (const auto& d : devices)
      ASSERT_TRUE(spools->register_device(d).has_value());
    ASSERT_FALSE(inbound(*history, *spools, with_id("alice", "before")).refusal.has_value());
    walk.arm();
    const InboundOutcome o = inbound(*history, *spools, with_id("alice", "m"));
    const bool fired = walk.fired();
    if (!fired) {
      EXPECT_FALSE(o.refusal.has_value()) << "no such step: nothing failed";
      continue;
    }
    ASSERT_TRUE(o.refusal.has_value()) << "the fault is reported";
    EXPECT_TRUE(acknowledgement(o).starts_with(R"({"refused":)"));
    EXPECT_EQ(ids_logged("alice"), std::vector<std::string>{"before"});
    for (const auto& dev : devices) {
      EXPECT_EQ(ids_queued(dev), std::vector<std::string>{"before"}) << dev;
      files::for_each_line(*files::read_file(spools->spool_path(dev)), [&](std::string_view l) {
        EXPECT_TRUE(l.starts_with(R"({"spool_head")") ||
                    link_proto::decode<link_proto::SpoolEntry>(l).has_value())
            << dev << ": " << l;
      });
    }
    // The fault is gone: sent again, the message is stored.
    const InboundOutcome again = inbound(*history, *spools, with_id("alice", "m"));
    ASSERT_FALSE(again.refusal.has_value()) << again.refusal->message;
    EXPECT_EQ(ids_logged("alice"), (std::vector<std::string>{"before", "m"}));
    for (const auto& dev : devices)
      EXPECT_EQ(ids_queued(dev), (std::vector<std::string>{"before", "m"})) << dev;
  }
  EXPECT_GT(walk.points(), 30u);
}

// A host killed at any step of routing: after a restart and finish_interrupted, a message in a
// history log is in the queue of every device exactly once, and one in no log is in no queue.
// Both orders matter: a batch's logs are written file by file, so a kill can leave any of its
// messages logged and the others not, whatever their order in the queues.
TEST_F(InboundTest, AKillAtAnyStepLeavesNoMessageLoggedButNotQueued) {
  const std::vector<std::string> devices = {"p1", "p2", "p3"};
  for (const std::vector<std::string>& senders :
       {std::vector<std::string>{"alice", "bob"}, std::vector<std::string>{"bob", "alice"}}) {
    files::faults::Walk walk({files::faults::Failure::crash});
    while (walk.next()) {
      SCOPED_TRACE(senders[0] + " first, " + walk.name());
      const fs::path state_dir = dir.path() / (senders[0] + std::to_string(walk.points()));
      open_on(state_dir);
      for (const auto& d : devices)
        ASSERT_TRUE(spools->register_device(d).has_value());
      walk.arm();
      const auto outcomes = linkhost::route(
          *history, *spools, std::vector{with_id(senders[0], "m"), with_id(senders[1], "m")});
      walk.fired();
      open_on(state_dir);  // the host restarts
      (void)finish_interrupted(*history, *spools);
      for (std::size_t i = 0; i < 2; ++i) {
        const bool in_log = history->logged(senders[i], link_proto::Direction::In, "m");
        if (!outcomes[i].refusal) {
          EXPECT_TRUE(in_log) << "acknowledged, so logged";
        }
        for (const auto& dev : devices) {
          std::size_t copies = 0;
          for (const auto& e : queued(dev))
            copies += e.msg_id == "m" && e.from == senders[i];
          EXPECT_EQ(copies, in_log ? 1u : 0u) << senders[i] << " on " << dev;
        }
        // Sent again, it is stored once: queued no second time.
        EXPECT_FALSE(inbound(*history, *spools, with_id(senders[i], "m")).refusal.has_value());
        for (const auto& dev : devices) {
          std::size_t copies = 0;
          for (const auto& e : queued(dev))
            copies += e.msg_id == "m" && e.from == senders[i];
          EXPECT_EQ(copies, 1u) << senders[i] << " on " << dev << " once sent again";
        }
      }
      EXPECT_TRUE(finish_interrupted(*history, *spools).empty()) << "nothing left to finish";
    }
  }
}

// Only the last batch's worth of each queue can be unfinished, and only that is looked at; a
// sender without a log had it deleted by hand, and it is not written again from the queues.
TEST_F(InboundTest, FinishInterruptedLooksOnlyAtTheLastBatchOfSendersThatHaveALog) {
  register_devices({"p1"});
  const std::size_t count = batch_messages + 40;
  std::vector<link_proto::SpoolEntry> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({"old-" + std::to_string(i), 5, "carol", "msg", "x", std::nullopt});
  ASSERT_TRUE(spools->append("p1", entries).has_value());
  EXPECT_TRUE(finish_interrupted(*history, *spools).empty());
  EXPECT_FALSE(fs::exists(history->log_path("carol"))) << "a deleted log is not made again";

  // With the log there (routing makes it before it queues), the last batch is completed.
  const std::vector<HistoryStore::Row> carol = {{"carol", {}}};
  ASSERT_TRUE(history->create_logs(carol).has_value());
  const auto lines = finish_interrupted(*history, *spools);
  EXPECT_EQ(lines.size(), batch_messages);
  ASSERT_EQ(logged("carol").size(), batch_messages);
  EXPECT_EQ(logged("carol").front().msg_id, "old-40");
  EXPECT_EQ(queued("p1").size(), count) << "nothing queued again";
}

TEST_F(InboundTest, FinishInterruptedCompletesWhatACrashLeftQueuedButNotLogged) {
  register_devices({"p1", "p2", "p3"});
  ASSERT_FALSE(inbound(*history, *spools, with_id("alice", "done")).refusal.has_value());
  // A crash in the middle of a batch: p1 and p2 got m1 and m2, p3 nothing, no history row;
  // bob's log was made (empty) before anything was queued.
  const std::vector<HistoryStore::Row> bob = {{"bob", {}}};
  ASSERT_TRUE(history->create_logs(bob).has_value());
  const link_proto::SpoolEntry m1{"m1", 5, "alice", "msg", "one", std::nullopt};
  const link_proto::SpoolEntry m2{"m2", 6, "bob", "note", "two", R"({"msg-id":"m2"})"};
  for (const char* dev : {"p1", "p2"})
    for (const auto& e : {m1, m2})
      ASSERT_TRUE(spools->append(dev, e).has_value());
  const auto lines = finish_interrupted(*history, *spools);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "finished routing msg_id m1 from alice that a stop interrupted: queued for "
                       "1 more device(s)",
                       "finished routing msg_id m2 from bob that a stop interrupted: queued for "
                       "1 more device(s)"}));
  for (const char* dev : {"p1", "p2", "p3"})
    EXPECT_EQ(ids_queued(dev), (std::vector<std::string>{"done", "m1", "m2"})) << dev;
  EXPECT_EQ(ids_logged("alice"), (std::vector<std::string>{"done", "m1"}));
  ASSERT_EQ(logged("bob").size(), 1u);
  EXPECT_EQ(logged("bob")[0], (link_proto::HistoryEntry{"m2", 6, link_proto::Direction::In, "bob",
                                                        "two", R"({"msg-id":"m2"})"}));
  EXPECT_TRUE(finish_interrupted(*history, *spools).empty());
}

}  // namespace
}  // namespace linkhost
