#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proto/json.hpp"
#include "spool/spool.hpp"
#include "spool/test_entries.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

using link_proto::SpoolEntry;

// Writers queue messages for every device while each device is drained at the same time, each
// drain delivering what fits a small frame and committing the lines it covers: every device
// receives every message exactly once, in order.
TEST(SpoolConcurrency, DrainsDuringAppendsDeliverEachMessageOnce) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 40;
  const std::vector<std::string> devices = {"d1", "d2", "d3"};
  files::TestDir dir;
  auto opened = SpoolStore::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  const auto store = *opened;
  for (const auto& d : devices)
    ASSERT_TRUE(store->register_device(d).has_value());

  std::atomic<int> failures{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        SpoolEntry e{.msg_id = std::to_string(w) + ":" + std::to_string(i),
                     .ts_ms = 0,
                     .from = "w",
                     .kind = "msg",
                     .body = "",
                     .json = std::nullopt};
        auto r = store->append_all(std::span(&e, 1));
        if (!r || r->devices != 3) ++failures;
      }
      --writers_left;
    });
  const SpoolEntry widest{"0:00", 0, "w", "msg", "", std::nullopt};
  const std::size_t two_entries = 2 * link_proto::encode(widest).size() + 1;
  std::map<std::string, std::vector<std::string>> received;
  for (const auto& d : devices)
    received[d];  // each drain then touches only its own list
  std::vector<std::thread> drains;
  for (const auto& d : devices)
    drains.emplace_back([&, d] {
      auto& got = received[d];
      // Bounded: at most this many drains; the last ones run after the writers finished.
      for (int n = 0; n < 100000; ++n) {
        const bool writers_done = writers_left == 0;
        // Deliver at most two entries per drain, as if the frame held no more.
        auto batch = store->peek(d, two_entries);
        if (!batch) {
          ++failures;
          return;
        }
        for (const auto& e : test::entries(*batch))
          got.push_back(e.msg_id.value_or(""));
        if (!store->commit(d, batch->line_count)) ++failures;
        if (writers_done && batch->count == 0) return;
      }
      ++failures;  // never emptied
    });
  for (auto& t : threads)
    t.join();
  for (auto& t : drains)
    t.join();

  EXPECT_EQ(failures, 0);
  for (const auto& d : devices) {
    const auto& got = received[d];
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kWriters * kPerWriter)) << d;
    std::map<int, int> next;  // per writer, the next index expected
    for (const auto& id : got) {
      const int w = std::stoi(id.substr(0, id.find(':')));
      const int i = std::stoi(id.substr(id.find(':') + 1));
      EXPECT_EQ(i, next[w]++) << d << " got " << id;
    }
  }
}

// Devices pairing at once from several threads never pass the limit together.
TEST(SpoolConcurrency, ConcurrentRegistrationsStopAtTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  constexpr std::size_t kLimit = 5;
  files::TestDir dir;
  auto opened = SpoolStore::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  const auto store = *opened;
  std::atomic<std::size_t> registered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        if (store->register_device("d" + std::to_string(t) + "-" + std::to_string(i), kLimit))
          ++registered;
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(registered.load(), kLimit);
  EXPECT_EQ(store->devices().size(), kLimit);
}

}  // namespace
}  // namespace linkhost
