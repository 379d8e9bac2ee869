#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/test_rows.hpp"
#include "route/route.hpp"
#include "spool/test_entries.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 30;
const std::vector<std::string> kDevices = {"d1", "d2", "d3"};
const std::vector<std::string> kSenders = {"alice", "bob", "carol"};

class RouteConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = HistoryStore::open(dir.path());
    auto s = SpoolStore::open(dir.path());
    ASSERT_TRUE(h.has_value() && s.has_value());
    history = *h;
    spools = *s;
    for (const auto& d : kDevices)
      ASSERT_TRUE(spools->register_device(d).has_value());
  }

  // Runs `message_of(thread, i)` through inbound from kThreads threads at once and returns the
  // lines that report them, each ended by a line feed.
  template <class MessageOf>
  std::string route_from_threads(MessageOf message_of) {
    std::mutex mu;
    std::string report;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const InboundOutcome outcome = inbound(*history, *spools, message_of(t, i));
          std::lock_guard lock(mu);
          for (const auto& line : report_lines(outcome))
            report += line + "\n";
        }
      });
    for (auto& th : threads)
      th.join();
    return report;
  }

  files::TestDir dir;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<SpoolStore> spools;
};

// Every message handed over once, half with their own id and half minted: each device holds each
// message exactly once, with the id its history row has, and no history log repeats an id.
TEST_F(RouteConcurrency, EveryDeviceGetsEveryMessageOnce) {
  const std::string err = route_from_threads([](int t, int i) {
    const std::string body = std::to_string(t) + "/" + std::to_string(i);
    InboundMessage m{.headers = {{"from", kSenders[static_cast<std::size_t>(i) % kSenders.size()]}},
                     .body = body};
    if (i % 2 == 0) m.headers.emplace_back("json", R"({"msg-id":"id-)" + body + R"("})");
    return m;
  });

  // Each status line whole: the captured text is exactly the expected lines in some order.
  std::multiset<std::string> lines;
  for (std::size_t at = 0, lf; (lf = err.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.insert(err.substr(at, lf - at));
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      want.insert("inbound from=" + kSenders[static_cast<std::size_t>(i) % kSenders.size()] +
                  " spooled to 3 device(s)");
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(err.ends_with('\n'));

  std::map<std::string, std::string> id_of_body;
  for (const auto& sender : kSenders) {
    auto rows = test::fetch(*history, sender, 0);
    ASSERT_TRUE(rows.has_value());
    std::set<std::string> ids;
    for (const auto& r : *rows) {
      ASSERT_TRUE(r.msg_id.has_value());
      EXPECT_TRUE(ids.insert(*r.msg_id).second) << sender << " repeats " << *r.msg_id;
      id_of_body[r.body] = *r.msg_id;
    }
  }
  EXPECT_EQ(id_of_body.size(), static_cast<std::size_t>(kThreads * kPerThread));

  for (const auto& d : kDevices) {
    auto batch = spools->peek(d, SIZE_MAX);
    ASSERT_TRUE(batch.has_value());
    std::map<std::string, int> seen;
    for (const auto& e : test::entries(*batch)) {
      ++seen[e.body];
      EXPECT_EQ(e.msg_id, id_of_body[e.body]) << d << " " << e.body;
    }
    EXPECT_EQ(seen.size(), id_of_body.size()) << d;
    for (const auto& [body, n] : seen)
      EXPECT_EQ(n, 1) << d << " " << body;
  }
}

// The same messages from every thread at once: each id is logged once and queued once on every
// device; the others are acknowledged as already stored.
TEST_F(RouteConcurrency, SameIdFromManyThreadsIsStoredOnce) {
  const std::string err = route_from_threads([](int, int i) {
    return InboundMessage{
        .headers = {{"from", "alice"}, {"json", R"({"msg-id":"m)" + std::to_string(i) + R"("})"}},
        .body = std::to_string(i)};
  });
  auto rows = test::fetch(*history, "alice", 0);
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> ids;
  for (const auto& r : *rows)
    ids.insert(r.msg_id.value_or(""));
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPerThread));
  for (const auto& d : kDevices) {
    auto batch = spools->peek(d, SIZE_MAX);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->count, static_cast<std::size_t>(kPerThread)) << d;
  }
  std::size_t stored = 0, repeats = 0;
  for (std::size_t at = 0, lf; (lf = err.find('\n', at)) != std::string::npos; at = lf + 1) {
    stored += err.compare(at, lf - at, "inbound from=alice spooled to 3 device(s)") == 0;
    repeats += err.substr(at, lf - at).starts_with("inbound from=alice already stored: msg_id m");
  }
  EXPECT_EQ(stored, static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(repeats, static_cast<std::size_t>((kThreads - 1) * kPerThread));
}

}  // namespace
}  // namespace linkhost
