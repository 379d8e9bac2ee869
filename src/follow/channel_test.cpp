#include "follow/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "follow/test_support.hpp"
#include "proto/frame.hpp"
#include "testing/wait.hpp"

namespace linkhost::broadcast {
namespace {

using namespace follow_test;

// "wait" when nothing is ready, "missed N", "end", or the line itself.
std::string describe(const std::optional<Received>& item) {
  if (!item) return "wait";
  if (const auto* line = std::get_if<Line>(&*item)) return text_of(*line);
  if (const auto* lagged = std::get_if<Lagged>(&*item))
    return "missed " + std::to_string(lagged->missed);
  return "end";
}

// A channel driven by a script of steps, one per string:
//   "send T"        a sender sends T and someone listens     "lost T"  nobody listens
//   "copy"          another sender handle                    "drop-sender"  the newest released
//   "sub N"         receiver N subscribes through a sender
//   "drop N"        receiver N released
//   "N> X"          receiver N's try_receive gives X (a line, "missed K", "end" or "wait")
struct ScriptCase {
  std::string name;
  std::size_t capacity;
  std::vector<std::string> steps;
  friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<ScriptCase>& script_cases() {
  static const std::vector<ScriptCase> cases = {
      {"lines_arrive_in_order",
       4,
       {"send a", "send b", "send c", "0> a", "0> b", "0> c", "0> wait"}},
      {"lines_sent_before_subscribing_are_not_seen",
       4,
       {"send a", "sub 1", "send b", "1> b", "1> wait", "0> a", "0> b"}},
      {"every_receiver_sees_every_line",
       4,
       {"sub 1", "send a", "send b", "0> a", "1> a", "1> b", "0> b", "0> wait", "1> wait"}},
      {"overwritten_lines_are_counted_then_oldest_held_follows",
       2,
       {"send a", "send b", "send c", "send d", "0> missed 2", "0> c", "0> d", "0> wait"}},
      {"lagging_again_after_catching_up_counts_only_the_new_gap",
       2,
       {"send a", "send b", "send c", "0> missed 1", "0> b", "send d", "send e", "0> missed 1",
        "0> d", "0> e"}},
      {"a_receiver_that_keeps_up_is_unaffected_by_a_lagging_one",
       2,
       {"sub 1", "send a", "1> a", "send b", "1> b", "send c", "1> c", "0> missed 1", "0> b",
        "0> c"}},
      {"capacity_one_holds_only_the_newest",
       1,
       {"send a", "send b", "send c", "0> missed 2", "0> c", "0> wait"}},
      {"end_comes_after_the_held_lines",
       4,
       {"send a", "send b", "drop-sender", "0> a", "0> b", "0> end", "0> end"}},
      {"missed_lines_are_reported_before_the_end",
       1,
       {"send a", "send b", "drop-sender", "0> missed 1", "0> b", "0> end"}},
      {"channel_stays_open_while_any_sender_remains",
       4,
       {"copy", "send a", "drop-sender", "0> a", "0> wait", "drop-sender", "0> end"}},
      {"send_without_receiver_reports_nobody_listens",
       4,
       {"drop 0", "lost a", "sub 1", "send b", "1> b", "1> wait"}},
      {"line_lost_without_receiver_is_not_held_for_later_ones",
       2,
       {"drop 0", "lost a", "lost b", "lost c", "sub 1", "send d", "1> d", "1> wait"}},
      {"send_succeeds_while_one_of_several_receivers_remains",
       4,
       {"sub 1", "drop 0", "send a", "1> a", "drop 1", "lost b"}},
      {"a_released_receiver_does_not_hold_the_channel_open_for_sends",
       4,
       {"sub 1", "drop 1", "send a", "0> a", "drop 0", "lost b"}},
  };
  return cases;
}

class ChannelScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ChannelScript, FollowsTheScript) {
  const auto& c = GetParam();
  auto [first_sender, first_receiver] = channel(c.capacity);
  std::vector<Sender> senders;
  senders.push_back(std::move(first_sender));
  std::map<int, Receiver> receivers;
  receivers[0] = std::move(first_receiver);

  for (const auto& step : c.steps) {
    SCOPED_TRACE(step);
    std::istringstream in(step);
    std::string word;
    in >> word;
    if (word == "send" || word == "lost") {
      std::string text;
      in >> text;
      ASSERT_FALSE(senders.empty());
      EXPECT_EQ(senders.front().send(text), word == "send");
    } else if (word == "copy") {
      senders.push_back(senders.back());
    } else if (word == "drop-sender") {
      senders.pop_back();
    } else if (word == "sub") {
      int n = 0;
      in >> n;
      receivers[n] = senders.front().subscribe();
    } else if (word == "drop") {
      int n = 0;
      in >> n;
      receivers.erase(n);
    } else {
      ASSERT_EQ(word.back(), '>') << "bad step";
      const int n = std::stoi(word);
      const std::string expected = step.substr(word.size() + 1);
      EXPECT_EQ(describe(receivers[n].try_receive()), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelScript, ::testing::ValuesIn(script_cases()),
                         [](const auto& info) { return info.param.name; });

struct LagCase {
  std::size_t sent;
  std::uint64_t missed;  // reported before the oldest held line
  friend void PrintTo(const LagCase& c, std::ostream* os) {
    *os << c.sent << " sent, " << c.missed << " missed";
  }
};

class ChannelCapacity : public ::testing::TestWithParam<LagCase> {};

// A follow channel holds 256 lines: a receiver that took nothing of 256 misses nothing.
TEST_P(ChannelCapacity, HoldsTheLastCapacityLines) {
  const auto& c = GetParam();
  auto [tx, rx] = channel(256);
  for (std::size_t i = 0; i < c.sent; ++i)
    ASSERT_TRUE(tx.send(std::to_string(i)));
  if (c.missed > 0) {
    EXPECT_EQ(describe(rx.try_receive()), "missed " + std::to_string(c.missed));
  }
  for (std::size_t i = c.missed; i < c.sent; ++i)
    ASSERT_EQ(describe(rx.try_receive()), std::to_string(i));
  EXPECT_EQ(describe(rx.try_receive()), "wait");
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelCapacity,
                         ::testing::Values(LagCase{1, 0}, LagCase{255, 0}, LagCase{256, 0},
                                           LagCase{257, 1}, LagCase{600, 344}));

// Bounded by bytes, a channel keeps the newest lines whose frames fit, and always the newest one:
// a receiver behind them is told how many it missed and goes on with the oldest kept.
TEST(Channel, KeepsTheNewestLinesThatFitItsBytes) {
  const std::size_t frame = make_line("0123456789")->frame.size();
  auto [tx, rx] = channel(1000, 3 * frame);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(tx.send("line-" + std::to_string(1000 + i)));  // 10 bytes each, as "0123456789"
  EXPECT_EQ(describe(rx.try_receive()), "missed 7");
  for (int i = 7; i < 10; ++i)
    EXPECT_EQ(describe(rx.try_receive()), "line-" + std::to_string(1000 + i));
  EXPECT_EQ(describe(rx.try_receive()), "wait");
  // A line larger than the whole budget is still kept, alone.
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(std::string(10 * frame, 'x')));
  EXPECT_EQ(describe(late.try_receive()), std::string(10 * frame, 'x'));
  EXPECT_EQ(describe(rx.try_receive()), std::string(10 * frame, 'x'));
}

TEST(Channel, LineIsStoredOnceForAllReceivers) {
  auto [tx, rx] = channel(4);
  auto other = tx.subscribe();
  ASSERT_TRUE(tx.send("shared"));
  auto a = rx.try_receive();
  auto b = other.try_receive();
  ASSERT_TRUE(a && b && std::holds_alternative<Line>(*a) && std::holds_alternative<Line>(*b));
  EXPECT_EQ(std::get<Line>(*a).get(), std::get<Line>(*b).get());
}

TEST(Channel, EmptyHandlesSendToNobodyAndAreClosed) {
  Sender nobody;
  EXPECT_FALSE(nobody.send("x"));
  auto rx = nobody.subscribe();
  EXPECT_EQ(describe(rx.try_receive()), "end");
  Receiver empty;
  EXPECT_EQ(describe(empty.try_receive()), "end");

  auto [tx, moved_from] = channel(4);
  auto taken = std::move(moved_from);
  ASSERT_TRUE(tx.send("a"));
  EXPECT_EQ(describe(taken.try_receive()), "a");
}

// --- awaiting receivers ---

asio::awaitable<void> take_all(Receiver rx, std::vector<std::string>& seen) {
  for (int i = 0; i < 1000; ++i) {
    auto item = co_await rx.receive();
    seen.push_back(describe(item));
    if (std::holds_alternative<Closed>(item)) co_return;
  }
}

asio::awaitable<void> send_from_coroutine(Sender tx, const std::vector<std::string>& seen,
                                          bool& ran_inline) {
  // The receiver waits already; a send must not resume it before the sender yields.
  ran_inline = !tx.send("a") || !seen.empty();
  ran_inline = ran_inline || !tx.send("b") || !seen.empty();
  co_return;
}

TEST(ChannelReceive, WaitingReceiverResumesLaterNeverInsideTheSend) {
  asio::io_context context;
  auto [tx, rx] = channel(4);
  std::vector<std::string> seen;
  bool ran_inline = true;
  spawn_bounded(context.get_executor(), take_all(std::move(rx), seen));
  context.poll();  // the receiver is now waiting
  ASSERT_TRUE(seen.empty());
  spawn_bounded(context.get_executor(), send_from_coroutine(std::move(tx), seen, ran_inline));
  run(context);
  EXPECT_FALSE(ran_inline);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "end"}));
}

// Many waiting receivers on one context are all resumed by each send.
TEST(ChannelReceive, EveryWaitingReceiverGetsEachLineThenTheEnd) {
  asio::io_context context;
  auto [tx, rx] = channel(8);
  constexpr int receivers = 70;  // more than one resume batch
  std::vector<std::vector<std::string>> seen(receivers);
  for (int i = 0; i < receivers; ++i)
    spawn_bounded(context.get_executor(),
                  take_all(i == 0 ? std::move(rx) : tx.subscribe(), seen[i]));
  context.poll();  // every receiver is now waiting
  ASSERT_TRUE(tx.send("x"));
  context.poll();
  ASSERT_TRUE(tx.send("y"));
  tx = Sender();
  run(context);
  for (const auto& s : seen)
    EXPECT_EQ(s, (std::vector<std::string>{"x", "y", "end"}));
}

asio::awaitable<void> receive_with_timeout(Receiver& rx, std::vector<std::string>& seen) {
  auto item = co_await receive_within(rx, 1ms);
  seen.push_back(item ? describe(item) : "timeout");
}

asio::awaitable<void> receive_once(Receiver& rx, std::vector<std::string>& seen) {
  seen.push_back(describe(co_await rx.receive()));
}

// A cancelled receive takes nothing: the receiver gets the next line afterwards.
TEST(ChannelReceive, CancelledReceiveLeavesTheReceiverUsable) {
  asio::io_context context;
  auto [tx, rx] = channel(4);
  std::vector<std::string> seen;
  spawn_bounded(context.get_executor(), receive_with_timeout(rx, seen));
  run(context);  // returns only once the cancelled wait has let go of the context
  ASSERT_EQ(seen, std::vector<std::string>{"timeout"});

  context.restart();
  ASSERT_TRUE(tx.send("after"));
  spawn_bounded(context.get_executor(), receive_once(rx, seen));
  run(context);
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "after"}));
}

asio::awaitable<std::string> next_text(Receiver& rx) {
  co_return describe(co_await rx.receive());
}

// A follower's receive ended by a deadline or by its phone going away takes nothing and leaves no
// waiter: the race ends, and the receiver gets the next line afterwards.
class ChannelInterrupt : public ::testing::TestWithParam<wait_test::Interrupt> {};

TEST_P(ChannelInterrupt, AnAbandonedReceiveLeavesTheReceiverUsable) {
  asio::io_context context;
  auto [tx, rx] = channel(4);
  std::optional<std::optional<std::string>> abandoned;
  asio::co_spawn(context, wait_test::interrupted(next_text(rx), GetParam()),
                 [&](std::exception_ptr, std::optional<std::string> got) { abandoned = got; });
  context.run_for(10s);  // returns once the race is over
  ASSERT_TRUE(abandoned.has_value()) << "the interrupted receive never let go";
  EXPECT_FALSE(abandoned->has_value());

  context.restart();
  ASSERT_TRUE(tx.send("after"));
  std::vector<std::string> seen;
  spawn_bounded(context.get_executor(), receive_once(rx, seen));
  run(context);
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(Waits, ChannelInterrupt,
                         ::testing::Values(wait_test::Interrupt::deadline,
                                           wait_test::Interrupt::peer_close),
                         [](const auto& info) { return wait_test::name(info.param); });

TEST(ChannelReceive, ReceiveAfterTheEndReturnsAtOnce) {
  asio::io_context context;
  auto [tx, rx] = channel(4);
  ASSERT_TRUE(tx.send("last"));
  tx = Sender();
  std::vector<std::string> seen;
  spawn_bounded(context.get_executor(), take_all(std::move(rx), seen));
  run(context);
  EXPECT_EQ(seen, (std::vector<std::string>{"last", "end"}));
}

// --- frames ---

// Each line is kept only as the DigestDelta frame a phone gets for it, made once when it is sent;
// a line whose frame would exceed the limit carries none, and no text.
TEST(ChannelFrames, EachLineCarriesItsDeltaFrame) {
  struct Case {
    std::string name;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"plain", R"({"n":1})", true},
      {"escaped", "say \"hi\"\t\x01", true},
      {"longest", std::string(longest_line(), 'x'), true},
      {"one_byte_more", std::string(longest_line() + 1, 'x'), false},
      {"short_but_escaped_past_the_limit", std::string(longest_line() / 2 + 1, '"'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line = make_line(c.text);
    EXPECT_EQ(text_of(line), c.fits ? c.text : "");
    if (!c.fits) {
      EXPECT_TRUE(line->frame.empty());
      continue;
    }
    const link_proto::Response delta = link_proto::response::DigestDelta{c.text};
    EXPECT_EQ(line->frame, link_proto::framed(link_proto::encode(delta)));
    EXPECT_LE(line->frame.size(), link_proto::frame_limit + link_proto::frame_prefix_size);
  }
}

// --- the end of the last receiver ---

asio::awaitable<void> mark_when_unheard(const Sender& tx, bool& unheard) {
  co_await tx.receivers_gone();
  unheard = true;
}

TEST(ChannelReceiversGone, CompletesOnceTheLastReceiverIsReleased) {
  asio::io_context context;
  auto [tx, first] = channel(4);
  auto second = tx.subscribe();
  bool unheard = false;
  spawn_bounded(context.get_executor(), mark_when_unheard(tx, unheard));
  context.poll();
  EXPECT_FALSE(unheard) << "two receivers";
  first = Receiver();
  context.poll();
  EXPECT_FALSE(unheard) << "one receiver left";
  EXPECT_TRUE(tx.has_receivers());
  second = Receiver();
  EXPECT_FALSE(tx.has_receivers());
  run(context);
  EXPECT_TRUE(unheard);

  // With no receiver now it completes at once; a new receiver makes it wait again.
  context.restart();
  unheard = false;
  spawn_bounded(context.get_executor(), mark_when_unheard(tx, unheard));
  run(context);
  EXPECT_TRUE(unheard);
  auto third = tx.subscribe();
  context.restart();
  unheard = false;
  spawn_bounded(context.get_executor(), mark_when_unheard(tx, unheard));
  context.poll();
  EXPECT_FALSE(unheard);
  third = Receiver();
  run(context);
  EXPECT_TRUE(unheard);
}

asio::awaitable<void> wait_unheard_briefly(const Sender& tx, bool& timed_out) {
  timed_out = !co_await finishes_within(tx.receivers_gone(), 5ms);
}

// A cancelled wait lets go of the context and leaves the channel as it was.
TEST(ChannelReceiversGone, CancelledWaitLeavesTheChannelUsable) {
  asio::io_context context;
  auto [tx, rx] = channel(4);
  bool timed_out = false;
  spawn_bounded(context.get_executor(), wait_unheard_briefly(tx, timed_out));
  run(context);
  EXPECT_TRUE(timed_out);
  ASSERT_TRUE(tx.send("still"));
  EXPECT_EQ(describe(rx.try_receive()), "still");
}

}  // namespace
}  // namespace linkhost::broadcast
