// The broadcast channel with senders and receivers on different threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "follow/channel.hpp"
#include "follow/test_support.hpp"

namespace linkhost::broadcast {
namespace {

using namespace follow_test;

// What one receiver saw of lines "S:N" (sender S, its N-th line): every line of a sender must come
// after the earlier ones of that sender, and lines taken plus lines missed must add up to all
// that were sent.
struct Account {
  std::thread::id resumed_on;  // last thread the receiver ran on after a wait
  std::vector<long> next_of;   // per sender, the number its next line must exceed
  std::uint64_t taken = 0;
  std::uint64_t missed = 0;
  std::uint64_t out_of_order = 0;
  bool closed = false;
};

void record(Account& a, const std::string& line) {
  const auto colon = line.find(':');
  int sender = 0;
  long n = 0;
  std::from_chars(line.data(), line.data() + colon, sender);
  std::from_chars(line.data() + colon + 1, line.data() + line.size(), n);
  if (static_cast<std::size_t>(sender) >= a.next_of.size()) a.next_of.resize(sender + 1, -1);
  if (n <= a.next_of[sender]) ++a.out_of_order;
  a.next_of[sender] = n;
  ++a.taken;
}

asio::awaitable<void> account_until_closed(Receiver rx, Account& a, std::uint64_t bound) {
  for (std::uint64_t i = 0; i <= bound; ++i) {
    auto item = co_await rx.receive();
    a.resumed_on = std::this_thread::get_id();
    if (const auto* line = std::get_if<Line>(&item)) {
      record(a, text_of(*line));
    } else if (const auto* lagged = std::get_if<Lagged>(&item)) {
      a.missed += lagged->missed;
    } else {
      a.closed = true;
      co_return;
    }
  }
}

void send_lines(Sender tx, int sender, int lines, int yield_every) {
  for (int n = 0; n < lines; ++n) {
    (void)tx.send(std::to_string(sender) + ":" + std::to_string(n));
    if (yield_every > 0 && n % yield_every == 0) std::this_thread::yield();
  }
}

struct FanCase {
  std::string name;
  std::size_t capacity;
  int contexts;       // one thread each
  int receivers_per;  // receivers per context
  int senders;        // threads sending
  int lines_per_sender;
  int yield_every;  // a sender yields its thread every so many lines (0: never)
  friend void PrintTo(const FanCase& c, std::ostream* os) { *os << c.name; }
};

class ChannelAcrossThreads : public ::testing::TestWithParam<FanCase> {};

// Every receiver accounts for every line, sees each sender's lines in order, is resumed on its own
// context's thread and sees the end once every sender has gone.
TEST_P(ChannelAcrossThreads, EveryLineIsTakenOrCountedAsMissed) {
  const auto& c = GetParam();
  auto [tx, first] = channel(c.capacity);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Account> accounts(c.contexts * c.receivers_per);
  const std::uint64_t total = std::uint64_t(c.senders) * c.lines_per_sender;
  for (int k = 0; k < c.contexts; ++k) {
    contexts.push_back(std::make_unique<asio::io_context>());
    for (int r = 0; r < c.receivers_per; ++r) {
      const auto i = k * c.receivers_per + r;
      spawn_bounded(contexts[k]->get_executor(),
                    account_until_closed(i == 0 ? std::move(first) : tx.subscribe(), accounts[i],
                                         2 * total + 2),
                    20s);
    }
  }
  std::vector<std::thread::id> context_thread(c.contexts);
  std::vector<std::thread> threads;
  for (int k = 0; k < c.contexts; ++k) {
    threads.emplace_back([&, k] {
      context_thread[k] = std::this_thread::get_id();
      contexts[k]->run();
    });
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < c.senders; ++s)
      senders.emplace_back(send_lines, tx, s, c.lines_per_sender, c.yield_every);
    tx = Sender();
    for (auto& t : senders)
      t.join();
  }
  for (auto& t : threads)
    t.join();

  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    const auto& a = accounts[i];
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.out_of_order, 0u);
    EXPECT_EQ(a.taken + a.missed, total);
    EXPECT_EQ(a.resumed_on, context_thread[i / c.receivers_per]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, ChannelAcrossThreads,
    ::testing::Values(FanCase{"one_sender_no_lag", 4096, 3, 4, 1, 2000, 0},
                      FanCase{"one_sender_small_capacity", 16, 3, 4, 1, 5000, 0},
                      FanCase{"four_senders", 256, 2, 8, 4, 2000, 7},
                      FanCase{"many_receivers_one_context", 256, 1, 200, 2, 1000, 3},
                      FanCase{"capacity_one", 1, 4, 2, 2, 2000, 0}),
    [](const auto& info) { return info.param.name; });

// A receive cancelled by a short timeout races with sends from another thread: a cancelled
// receive must take nothing, so lines taken plus missed still add up.
asio::awaitable<void> receive_with_timeouts(Receiver rx, Account& a, int attempts) {
  for (int i = 0; i < attempts && !a.closed; ++i) {
    auto item = co_await receive_within(rx, std::chrono::microseconds(50 + (i % 7) * 40));
    if (!item) continue;
    if (const auto* line = std::get_if<Line>(&*item)) {
      record(a, text_of(*line));
    } else if (const auto* lagged = std::get_if<Lagged>(&*item)) {
      a.missed += lagged->missed;
    } else {
      a.closed = true;
    }
  }
  // Whatever is left after the attempts.
  co_await account_until_closed(std::move(rx), a, 1'000'000);
}

TEST(ChannelAcrossThreadsCancel, CancelledReceivesLoseNothing) {
  constexpr int lines = 3000;
  auto [tx, first] = channel(64);
  asio::io_context context;
  std::vector<Account> accounts(4);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    spawn_bounded(
        asio::make_strand(context),
        receive_with_timeouts(i == 0 ? std::move(first) : tx.subscribe(), accounts[i], 2000), 20s);
  }
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int n = 0; n < lines; ++n) {
      (void)tx.send("0:" + std::to_string(n));
      if (n % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  run(context, 2);
  sender.join();
  for (const auto& a : accounts) {
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.out_of_order, 0u);
    EXPECT_EQ(a.taken + a.missed, std::uint64_t(lines));
  }
}

}  // namespace
}  // namespace linkhost::broadcast
