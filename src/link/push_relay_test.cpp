/*
 * Drives a relay from end to end against a fake push service, with spool and subscription stores
 * opened on one state directory. The test thread itself runs the io_context, so work on it
 * advances only inside run_until or run_for, while store work has a thread pool of its own. A test
 * subscribes its devices before it queues messages, then runs the loop until the requests the
 * service received, or the relay's own counters, show the outcome.
 */
#include "link/push_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/dir.hpp"
#include "push/message.hpp"
#include "push/test_push_service.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using push::test::FakePushService;

class PushRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    auto spools = SpoolStore::open(state_.path());
    ASSERT_TRUE(spools) << spools.error().message;
    spools_ = *spools;
    auto subscriptions = push::SubscriptionStore::open(state_.path());
    ASSERT_TRUE(subscriptions) << subscriptions.error().message;
    subscriptions_ = *subscriptions;
    auto key = push::VapidKey::load_or_create(state_.path());
    ASSERT_TRUE(key) << key.error().message;
    auto sender = push::PushSender::create(io_.get_executor(), *key,
                                           {.allowed = {service_.allow_entry()},
                                            .extra_ca = service_.ca(),
                                            .contact = "mailto:test@example.net",
                                            .io_timeout = 20s,
                                            .first_backoff = 50ms});
    ASSERT_TRUE(sender) << sender.error().message;
    // The fixed waits of 300 ms and 600 ms in the tests are chosen against this 200 ms delay;
    // raising it means raising them too.
    relay_ = std::make_shared<PushRelay>(io_.get_executor(), stores_.get_executor(), *sender,
                                         subscriptions_, spools_, log_,
                                         PushRelay::Options{.delay = 200ms});
  }

  void TearDown() override {
    // Null when an assertion ended SetUp early, or when a test has already dropped the relay.
    if (relay_) relay_->stop();
    // Without the guard, run_for returns as soon as the remaining handlers are done; with it,
    // every teardown would last the full 5 s.
    guard_.reset();
    io_.run_for(5s);
    stores_.join();
  }

  // Queues a message from `from` for every device and tells the relay; returns its id.
  std::string queue(std::string from, std::string body) {
    // Ids count up from "m-1" within each test, which lets a test name an earlier message without
    // keeping its id.
    const std::string id = "m-" + std::to_string(++count_);
    const link_proto::SpoolEntry entry{id, 1, std::move(from), "msg", std::move(body), {}};
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(spools_->append_all(std::span(&entry, 1)));
    relay_->queued({id});
    return id;
  }

  void subscribe(const std::string& device, std::string_view behaviour, std::string_view id) {
    ASSERT_TRUE(spools_->register_device(device));
    ASSERT_TRUE(subscriptions_->add(device, service_.subscription(behaviour, id)));
  }

  // Runs the network thread until `done` holds or `limit` passes.
  template <class Done>
  bool run_until(Done done, Clock::duration limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until)
      io_.run_for(20ms);
    // Asked once more after the limit, so a condition met during the last 20 ms slice still
    // counts.
    return done();
  }

  std::vector<nlohmann::json> plaintexts() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : service_.received())
      if (request.contains("plaintext"))
        out.push_back(nlohmann::json::parse(request["plaintext"].get<std::string>()));
    return out;
  }

  FakePushService service_;
  files::TestDir state_;
  asio::io_context io_;
  // Keeps io_ from running out of work between steps; once stopped, it would return from later
  // run_for calls at once, without a restart.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  asio::thread_pool stores_{1};
  std::shared_ptr<Log> log_ = Log::standard_error();
  std::shared_ptr<SpoolStore> spools_;
  std::shared_ptr<push::SubscriptionStore> subscriptions_;
  std::shared_ptr<PushRelay> relay_;
  int count_ = 0;
};

TEST_F(PushRelayTest, AMessageNotTakenWithinTheDelayIsPushedDecryptableToEachSubscription) {
  subscribe("pixel", "ok", "a");
  subscribe("pixel", "ok", "b");
  const auto began = Clock::now();
  const std::string id = queue("alice", "hello there");
  ASSERT_TRUE(run_until([&] { return service_.received().size() == 2; }));
  EXPECT_GE(Clock::now() - began, 200ms) << "pushed before the delay";
  for (const auto& got : plaintexts())
    EXPECT_EQ(got, (nlohmann::json{{"from", "alice"}, {"body", "hello there"}, {"msg_id", id}}));
  // The service has the request before the relay has handled its answer, so the counter needs a
  // wait of its own.
  EXPECT_TRUE(run_until([&] { return relay_->counts().sends.of(push::Outcome::sent) == 2; }));
}

TEST_F(PushRelayTest, ATakenMessageSendsNoPush) {
  subscribe("pixel", "ok", "a");
  queue("alice", "read at once");
  auto batch = spools_->peek("pixel");
  ASSERT_TRUE(batch);
  ASSERT_TRUE(spools_->commit("pixel", batch->line_count));  // drained within the delay
  // Three times the delay, so a push that was still due would have arrived by now.
  io_.run_for(600ms);
  EXPECT_TRUE(service_.received().empty());
  // A device without subscriptions is never pushed to; one with them is, for what it has not
  // taken.
  ASSERT_TRUE(spools_->register_device("tablet"));
  const std::string id = queue("bob", "later");
  ASSERT_TRUE(run_until([&] { return service_.received().size() == 1; }));
  EXPECT_EQ(plaintexts().at(0)["msg_id"], id);
  io_.run_for(300ms);
  EXPECT_EQ(service_.received().size(), 1u);
}

TEST_F(PushRelayTest, AMessageWithANewerOneOfItsSenderWaitingSendsNoPushOfItsOwn) {
  subscribe("pixel", "ok", "a");
  queue("alice", "one");
  queue("bob", "two");
  const std::string newest = queue("alice", "three");
  // Three messages give two pushes: one for bob's and one for alice's newest. The extra 300 ms
  // below lets a surplus third one show itself.
  ASSERT_TRUE(run_until([&] { return service_.received().size() == 2; }));
  io_.run_for(300ms);
  const auto got = plaintexts();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> ids;
  for (const auto& push : got)
    ids.insert(push["msg_id"].get<std::string>());
  EXPECT_EQ(ids.count(newest), 1u);
  EXPECT_EQ(ids.count("m-1"), 0u) << "alice's older message pushed beside her newer one";
}

TEST_F(PushRelayTest, AGoneSubscriptionIsRemovedAndABusyServiceIsAskedAgain) {
  subscribe("pixel", "410", "gone");
  subscribe("pixel", "busy-1-1", "busy");
  queue("alice", "hi");
  ASSERT_TRUE(run_until([&] { return relay_->counts().removed == 1; }));
  ASSERT_TRUE(run_until([&] { return relay_->counts().sends.of(push::Outcome::sent) == 1; }));
  EXPECT_EQ(relay_->counts().sends.retries, 1u);
  ASSERT_TRUE(run_until([&] {
    auto left = subscriptions_->list("pixel");
    return left && left->size() == 1;
  }));
  EXPECT_EQ(subscriptions_->list("pixel")->at(0), service_.subscription("busy-1-1", "busy"));
}

TEST_F(PushRelayTest, AStalledServiceHoldsUpNoOtherPushAndTheStopEndsIt) {
  subscribe("pixel", "stall", "slow");
  subscribe("tablet", "ok", "fast");
  queue("alice", "hi");
  ASSERT_TRUE(run_until([&] { return relay_->counts().sends.of(push::Outcome::sent) == 1; }));
  // Stopping before the stalled request is under way would leave the stop nothing to end.
  ASSERT_TRUE(run_until([&] { return service_.received().size() == 2; }));  // the stall arrived
  relay_->stop();
  guard_.reset();
  const auto began = Clock::now();
  io_.run_for(10s);
  // True only if the work ran out; a run_for that merely reached its 10 s leaves the context
  // unstopped.
  EXPECT_TRUE(io_.stopped()) << "the stalled send outlived the stop";
  // Well below the sender's 20 s io_timeout, so the end came from the stop and not from that
  // timeout.
  EXPECT_LT(Clock::now() - began, 5s);
  relay_.reset();
}

}  // namespace
}  // namespace linkhost
