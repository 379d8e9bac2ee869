#include "route/route.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_dir.hpp"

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
  void SetUp() override {
    auto h = HistoryStore::open(dir.path());
    auto s = SpoolStore::open(dir.path());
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
    auto rows = history->fetch(endpoint, 0);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<link_proto::HistoryEntry>{});
  }

  std::vector<link_proto::SpoolEntry> queued(std::string_view device) {
    auto batch = spools->peek(device);
    EXPECT_TRUE(batch.has_value());
    return batch ? batch->entries : std::vector<link_proto::SpoolEntry>{};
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
  EXPECT_TRUE(fs::exists(dir.path() / "history" / "_.jsonl")) << "\"?\" and \"\" share \"_\"";
}

TEST_F(InboundTest, RepeatedIdIsLoggedOnceAndQueuedEachTime) {
  register_devices({"p1", "p2"});
  const Headers headers = {{"from", "bob"}, {"json", R"({"msg-id":"same"})"}};
  EXPECT_EQ(route(headers), "inbound from=bob spooled to 2 device(s)\n");
  EXPECT_EQ(route(headers), "inbound from=bob spooled to 2 device(s)\n")
      << "a duplicate prints nothing of its own";
  EXPECT_EQ(logged("bob").size(), 1u);
  for (const char* dev : {"p1", "p2"}) {
    const auto spooled = queued(dev);
    ASSERT_EQ(spooled.size(), 2u) << dev;
    EXPECT_EQ(spooled[0].msg_id, "same");
    EXPECT_EQ(spooled[1].msg_id, "same");
  }
}

TEST_F(InboundTest, WithoutDevicesTheMessageIsStillLogged) {
  EXPECT_EQ(route({{"from", "alice"}}), "inbound from=alice spooled to 0 device(s)\n");
  EXPECT_EQ(logged("alice").size(), 1u);
  EXPECT_TRUE(spools->devices().empty());
}

TEST_F(InboundTest, HistoryFailureIsReportedAndTheMessageStillQueued) {
  register_devices({"p1"});
  fs::create_directory(history->log_path("alice"));
  const std::string err = route({{"from", "alice"}});
  const std::string first = "history append failed for alice: ";
  ASSERT_TRUE(err.starts_with(first)) << err;
  EXPECT_NE(err.find("alice.jsonl"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\ninbound from=alice spooled to 1 device(s)\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(queued("p1").size(), 1u);
}

TEST_F(InboundTest, SpoolFailureIsReported) {
  register_devices({"p1"});
  fs::create_directory(dir.path() / "spool" / "broken.jsonl");
  const std::string err = route({{"from", "alice"}});
  EXPECT_TRUE(err.starts_with("spool append failed: ")) << err;
  EXPECT_NE(err.find("broken.jsonl"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(logged("alice").size(), 1u);
  EXPECT_EQ(queued("p1").size(), 1u) << "the healthy device still gets the message";
}

}  // namespace
}  // namespace linkhost
