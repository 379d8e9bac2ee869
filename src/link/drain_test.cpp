#include "link/drain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "link/drain_gate.hpp"
#include "proto/json.hpp"
#include "testing/wait.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using namespace wait_test;

using namespace link_proto;

SpoolEntry entry(std::string id) {
  return SpoolEntry{std::move(id), 1, "bob", "msg", "bbbbb", std::nullopt};
}

TEST(DrainPlan, FrameIsWhatTheEncoderWritesAndCoversWhatPeekCovered) {
  SpoolBatch batch;
  EXPECT_EQ(plan_drain(batch).body, encode(Response{response::Drained{}}));
  EXPECT_EQ(plan_drain(batch).commit_lines, 0u);
  batch.rows = encode(entry("a")) + "," + encode(entry("b"));
  batch.count = 2;
  batch.line_count = 5;  // garbage and a huge entry between them
  batch.too_large = {"huge"};
  auto plan = plan_drain(batch);
  EXPECT_EQ(plan.body, encode(Response{response::Drained{{entry("a"), entry("b")}}}));
  EXPECT_EQ(plan.commit_lines, 5u);
  EXPECT_EQ(plan.dropped, std::vector<std::string>{"huge"});
}

// Drains of one device queue up in arrival order, and the exclusion passes on whether a guard is
// destroyed or assigned over (also by another held guard); an idle gate holds nothing.
TEST(DrainGate, PassesTheExclusionOnInOrderHoweverAGuardLetsGo) {
  auto gate = std::make_shared<DrainGate>();
  asio::io_context io;
  std::vector<std::string> order;
  auto take = [&](std::string device, std::string who,
                  DrainGate::Guard& into) -> asio::awaitable<void> {
    DrainGate::Guard held = co_await gate->acquire(device);
    order.push_back(who);
    into = std::move(held);
  };
  // Runs what is ready; a waiting drain keeps the context busy, so it is polled, not run.
  auto settle = [&] {
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.poll();
    }
  };
  DrainGate::Guard x1, x2, x3, y1, y2;
  asio::co_spawn(io, take("pixel 8", "x1", x1), asio::detached);
  asio::co_spawn(io, take("tablet", "y1", y1), asio::detached);
  settle();
  asio::co_spawn(io, take("pixel_8", "x2", x2), asio::detached);  // the same file-name form
  asio::co_spawn(io, take("pixel 8", "x3", x3), asio::detached);
  asio::co_spawn(io, take("tablet", "y2", y2), asio::detached);
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "y1"})) << "the others wait";
  EXPECT_EQ(gate->held(), 2u);

  x1 = std::move(y1);  // lets go of pixel 8 (x2's turn) and now holds tablet for y1
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "y1", "x2"}));
  x1 = DrainGate::Guard();  // tablet, at last, for y2
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "y1", "x2", "y2"}));
  x2 = DrainGate::Guard();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "y1", "x2", "y2", "x3"}));

  x3 = DrainGate::Guard();
  y2 = DrainGate::Guard();
  EXPECT_EQ(gate->held(), 0u);
  settle();
}

// Runs what is ready; a waiting drain keeps nothing running, so the context is polled.
void settle(asio::io_context& io) {
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();
  }
}

asio::awaitable<void> hold(std::shared_ptr<DrainGate> gate, DrainGate::Guard& into) {
  into = co_await gate->acquire("pixel");
}

// A drain waiting for its device whose deadline passes, or whose phone goes away, leaves the line:
// the exclusion then passes over it to the next drain, and an idle gate holds nothing.
class DrainGateInterrupt : public ::testing::TestWithParam<Interrupt> {};

TEST_P(DrainGateInterrupt, AnAbandonedDrainLeavesTheLine) {
  auto gate = std::make_shared<DrainGate>();
  asio::io_context io;
  DrainGate::Guard first, next;
  asio::co_spawn(io, hold(gate, first), asio::detached);
  settle(io);
  ASSERT_TRUE(first);
  std::optional<std::optional<DrainGate::Guard>> abandoned;
  asio::co_spawn(
      io, interrupted(gate->acquire("pixel"), GetParam()),
      [&](std::exception_ptr, std::optional<DrainGate::Guard> g) { abandoned = std::move(g); });
  asio::co_spawn(io, hold(gate, next), asio::detached);
  for (int i = 0; i < 500 && !abandoned; ++i) {
    io.restart();
    io.run_one_for(10ms);
  }
  ASSERT_TRUE(abandoned.has_value()) << "the interrupted wait never let go";
  EXPECT_FALSE(abandoned->has_value());

  first = DrainGate::Guard();
  settle(io);
  EXPECT_TRUE(next) << "the exclusion went to the abandoned drain";
  next = DrainGate::Guard();
  EXPECT_EQ(gate->held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, DrainGateInterrupt,
                         ::testing::Values(Interrupt::deadline, Interrupt::peer_close),
                         [](const auto& info) { return name(info.param); });

// A drain cancelled just after the exclusion came still gets it, and dropping it passes it on; a
// drain cancelled while it waits gets an empty guard.
TEST(DrainGate, AnExclusionGrantedJustBeforeACancellationIsPassedOn) {
  auto gate = std::make_shared<DrainGate>();
  asio::io_context io;
  DrainGate::Guard first, next;
  std::optional<DrainGate::Guard> late, early;
  asio::cancellation_signal late_cancel, early_cancel;
  asio::co_spawn(io, hold(gate, first), asio::detached);
  settle(io);
  auto keep = [](std::optional<DrainGate::Guard>& into) {
    return [&into](std::exception_ptr, DrainGate::Guard g) { into = std::move(g); };
  };
  asio::co_spawn(io, gate->acquire("pixel"),
                 asio::bind_cancellation_slot(late_cancel.slot(), keep(late)));
  asio::co_spawn(io, gate->acquire("pixel"),
                 asio::bind_cancellation_slot(early_cancel.slot(), keep(early)));
  asio::co_spawn(io, hold(gate, next), asio::detached);
  settle(io);
  early_cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(*early);

  first = DrainGate::Guard();                           // granted to `late`...
  late_cancel.emit(asio::cancellation_type::terminal);  // ...cancelled before it resumes
  settle(io);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(*late) << "the granted exclusion was lost";
  EXPECT_FALSE(next);
  late.reset();
  settle(io);
  EXPECT_TRUE(next);
  next = DrainGate::Guard();
  EXPECT_EQ(gate->held(), 0u);
}

}  // namespace
}  // namespace linkhost
