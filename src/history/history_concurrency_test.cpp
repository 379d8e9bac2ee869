#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/history.hpp"
#include "history/test_rows.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

using link_proto::HistoryEntry;

// Several threads append the same ids while another fetches: each id is written once, exactly
// one append of it reports true, and every fetch sees whole entries in append order.
TEST(HistoryConcurrency, SameIdsFromManyThreadsAreWrittenOnce) {
  constexpr int kThreads = 4;
  constexpr int kIds = 40;
  files::TestDir dir;
  auto opened = HistoryStore::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  const auto store = *opened;

  std::atomic<int> written{0}, failures{0}, bad_fetches{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        HistoryEntry e{.msg_id = "id" + std::to_string(i),
                       .ts_ms = static_cast<std::uint64_t>(i),
                       .dir = link_proto::Direction::In,
                       .from = "thread" + std::to_string(t),
                       .body = std::to_string(i),
                       .json = std::nullopt};
        auto r = store->append("ep", e);
        if (!r)
          ++failures;
        else if (*r)
          ++written;
      }
    });
  std::thread reader([&] {
    // Bounded: at most this many fetches, fewer once the writers are done.
    for (int n = 0; n < 2000 && !done; ++n) {
      auto rows = test::fetch(*store, "ep", 5);
      if (!rows) {
        ++bad_fetches;
        continue;
      }
      for (std::size_t k = 1; k < rows->size(); ++k)
        if ((*rows)[k].ts_ms <= (*rows)[k - 1].ts_ms) ++bad_fetches;
    }
  });
  for (auto& w : writers)
    w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_fetches, 0);
  EXPECT_EQ(written, kIds);
  auto rows = test::fetch(*store, "ep", 0);
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> ids;
  for (const auto& r : *rows)
    ids.insert(r.msg_id.value_or(""));
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kIds));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace linkhost
