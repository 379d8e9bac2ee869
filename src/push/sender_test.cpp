/*
 * Drives a PushSender against an in-process fake push service, whose endpoint tells it how to
 * answer, such as "404" or "down-2". The fixture builds the key, sender options and io_context; a
 * test adjusts the options, makes a sender, runs a send to its end and compares the PushResult
 * with the requests the service recorded. Those requests accumulate over a test, as do a sender's
 * counts. The last test checks Retry-After parsing alone, against a fixed clock.
 */
#include "push/sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "push/test_push_service.hpp"
#include "testing/dir.hpp"

namespace linkhost::push {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::FakePushService;

class PushSenderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may dereference key_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    auto key = VapidKey::load_or_create(state_.path());
    ASSERT_TRUE(key) << key.error().message;
    key_ = std::move(*key);
  }

  // The fake service is not among the known push hosts and its certificate comes from its own CA,
  // so both allowed and extra_ca are needed to reach it. The 50 ms backoff keeps retries quick,
  // and the 20 s timeout stays below the 60 s that send_one waits.
  SenderOptions options() const {
    return {.allowed = {service_.allow_entry()},
            .extra_ca = service_.ca(),
            .contact = "mailto:test@example.net",
            .io_timeout = std::chrono::seconds(20),
            .first_backoff = std::chrono::milliseconds(50)};
  }

  // ASSERT_TRUE needs a function returning void, so a failure is recorded with EXPECT_TRUE and
  // null is returned; callers check the pointer before they go on.
  std::shared_ptr<PushSender> sender(SenderOptions o) {
    auto made = PushSender::create(io_.get_executor(), *key_, std::move(o));
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(nullptr);
  }

  // Starts one send; its result lands in `out` when it ends.
  void start(const std::shared_ptr<PushSender>& s, Subscription to, PushMessage message,
             std::optional<PushResult>& out) {
    // The handler holds `out` by reference, so the caller's variable must outlive the send. If the
    // coroutine throws, the result is a default one, and "threw" marks it in the failure output.
    asio::co_spawn(io_, s->send(std::move(to), std::move(message)),
                   [&out](std::exception_ptr e, PushResult r) {
                     if (e) r.detail = "threw";
                     out = std::move(r);
                   });
  }

  // Runs one send to its end on the test's own thread. Use it when nothing else has to be in
  // flight, since it drives the shared io_ until that has no work left or 60 seconds pass.
  PushResult send_one(const std::shared_ptr<PushSender>& s, Subscription to, PushMessage message) {
    std::optional<PushResult> result;
    start(s, std::move(to), std::move(message), result);
    io_.run_for(std::chrono::seconds(60));
    // A context that ran out of work counts as stopped; without restart() the next send_one on it
    // would return at once with no result.
    io_.restart();
    EXPECT_TRUE(result) << "the send did not end";
    return result.value_or(PushResult{});
  }

  FakePushService service_;
  files::TestDir state_;
  std::optional<VapidKey> key_;
  asio::io_context io_;
  const PushMessage message_{.from = "alice", .body = "hello there", .msg_id = "m-1"};
};

TEST_F(PushSenderTest, MessageIsDeliveredEncryptedWithVapidAndHeaders) {
  auto s = sender(options());
  ASSERT_TRUE(s);
  for (std::string_view id : {"a", "b"}) {  // the second goes over the pooled connection
    const auto r = send_one(s, service_.subscription("ok", id), message_);
    EXPECT_EQ(r.outcome, Outcome::sent) << r.detail;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.attempts, 1);
  }
  const auto got = service_.received();
  ASSERT_EQ(got.size(), 2u);
  const json& first = got[0];
  EXPECT_EQ(first["vapid"], "ok");
  // The service decrypted this itself, so equality shows that the encryption works end to end and
  // that the full content was sent.
  EXPECT_EQ(first["plaintext"], payload_json(message_, Content::full));
  EXPECT_EQ(first["encoding"], "aes128gcm");
  EXPECT_EQ(first["urgency"], "normal");
  EXPECT_EQ(first["topic"], topic_for("alice"));
  // The same client port on both requests means the same TCP connection.
  EXPECT_EQ(got[1]["client_port"], first["client_port"]) << "the connection was not reused";
  // The header may fall a little below 86400 but not above it: 86001 to 86400 passes, which leaves
  // room for a slow run.
  const int ttl = std::stoi(first["ttl"].get<std::string>());
  EXPECT_LE(ttl, 86400);
  EXPECT_GT(ttl, 86000);
  EXPECT_EQ(s->counts().of(Outcome::sent), 2u);
}

// One sender goes through the cases in turn, so its counts at the end cover the whole table. Final
// answers take one attempt; a 413 or a 5xx leads to another.
TEST_F(PushSenderTest, AnswersBecomeOutcomes) {
  PushMessage long_one = message_;
  // Long enough that dropping the body makes a real difference in size: "big-200" then accepts the
  // second attempt, while "big-10" still answers 413 and no third attempt follows.
  long_one.body = std::string(300, 'x');
  struct Case {
    std::string behaviour;
    PushMessage message;
    Outcome outcome;
    int status, attempts;
    std::string last_plaintext;  // what the service decrypted last
  } cases[] = {
      {"404", message_, Outcome::gone, 404, 1, payload_json(message_, Content::full)},
      {"410", message_, Outcome::gone, 410, 1, payload_json(message_, Content::full)},
      {"unknown", message_, Outcome::rejected, 400, 1, payload_json(message_, Content::full)},
      // An answer longer than we read: its status counts, the rest is not read.
      {"chatty", message_, Outcome::sent, 201, 1, payload_json(message_, Content::full)},
      // 413: once more without the body.
      {"big-200", long_one, Outcome::sent, 201, 2, payload_json(long_one, Content::sender)},
      {"big-10", long_one, Outcome::rejected, 413, 2, payload_json(long_one, Content::sender)},
      // 5xx without Retry-After: again after the backoff.
      {"down-2", message_, Outcome::sent, 201, 3, payload_json(message_, Content::full)},
  };
  auto s = sender(options());
  ASSERT_TRUE(s);
  // The service keeps the requests of earlier cases, so the expected size is a running sum of
  // attempts: 1, 2, 3, 4, 6, 8, 11. A retry too many or too few fails at its own case.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    const auto r = send_one(s, service_.subscription(c.behaviour), c.message);
    EXPECT_EQ(r.outcome, c.outcome) << c.behaviour << ": " << r.detail;
    EXPECT_EQ(r.status, c.status) << c.behaviour;
    EXPECT_EQ(r.attempts, c.attempts) << c.behaviour;
    requests += static_cast<std::size_t>(c.attempts);
    const auto got = service_.received();
    ASSERT_EQ(got.size(), requests) << c.behaviour;
    EXPECT_EQ(got.back()["plaintext"], c.last_plaintext) << c.behaviour;
    EXPECT_EQ(r.detail.find("/push/"), std::string::npos) << "the endpoint's path is a secret";
  }
  const auto counts = s->counts();
  // Outcomes are counted once per send, not per attempt: seven cases give 2 + 2 + 3. Retries are
  // the attempts beyond the first, one for each "big" case and two for "down-2", so 4.
  EXPECT_EQ(counts.of(Outcome::gone), 2u);
  EXPECT_EQ(counts.of(Outcome::rejected), 2u);
  EXPECT_EQ(counts.of(Outcome::sent), 3u);
  EXPECT_EQ(counts.retries, 4u);
}

TEST_F(PushSenderTest, TooManyRequestsIsRetriedAfterRetryAfterWithinTheTtl) {
  auto s = sender(options());
  ASSERT_TRUE(s);
  // Taken before the send starts, so the measured time covers both attempts and the wait between
  // them; only a lower bound is checked, which a slow machine cannot break.
  const auto began = Clock::now();
  const auto r = send_one(s, service_.subscription("busy-1-1"), message_);
  EXPECT_EQ(r.outcome, Outcome::sent) << r.detail;
  EXPECT_EQ(r.attempts, 2);
  EXPECT_GE(Clock::now() - began, std::chrono::seconds(1)) << "Retry-After: 1 was not waited for";

  // A wait past the message's time to live is not made: the send gives up at once.
  auto o = options();
  // The service asks for a wait of 3600 seconds, far beyond these 30. Were the sender to wait
  // anyway, send_one would run out its 60 seconds and report that the send did not end.
  o.ttl = std::chrono::seconds(30);
  auto short_lived = sender(o);
  const auto given_up = send_one(short_lived, service_.subscription("busy-9-3600"), message_);
  EXPECT_EQ(given_up.outcome, Outcome::gave_up);
  EXPECT_EQ(given_up.status, 429);
  EXPECT_EQ(given_up.attempts, 1);
}

TEST_F(PushSenderTest, StalledServiceMeetsTheDeadlineWithoutHoldingUpOtherSends) {
  auto o = options();
  // With a single attempt the stalled send ends at its first timeout, well within the 60 second
  // run.
  o.io_timeout = std::chrono::milliseconds(1500);
  o.max_attempts = 1;
  auto s = sender(o);
  ASSERT_TRUE(s);
  // Both sends are queued before the context runs, the stalled one first. `order` records how they
  // end: "other" coming first shows that the waiting send did not block the one behind it.
  std::optional<PushResult> stalled, other;
  std::vector<std::string> order;
  asio::co_spawn(io_, s->send(service_.subscription("stall"), message_),
                 [&](std::exception_ptr, PushResult r) {
                   stalled = std::move(r);
                   order.push_back("stalled");
                 });
  asio::co_spawn(io_, s->send(service_.subscription("ok"), message_),
                 [&](std::exception_ptr, PushResult r) {
                   other = std::move(r);
                   order.push_back("other");
                 });
  io_.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(stalled && other);
  EXPECT_EQ(other->outcome, Outcome::sent) << other->detail;
  EXPECT_EQ(stalled->outcome, Outcome::unreachable);
  EXPECT_NE(stalled->detail.find("no answer in time"), std::string::npos) << stalled->detail;
  EXPECT_EQ(order, (std::vector<std::string>{"other", "stalled"}));
  EXPECT_EQ(s->counts().of(Outcome::unreachable), 1u);
}

TEST_F(PushSenderTest, DisallowedOrUntrustedServicesAreNotSentTo) {
  // Not allowed: refused before any connection.
  auto o = options();
  // The fake service's host is not a known one, so without an allow entry the send is turned down
  // with 0 attempts.
  o.allowed.clear();
  auto strict = sender(o);
  const auto refused = send_one(strict, service_.subscription("ok"), message_);
  EXPECT_EQ(refused.outcome, Outcome::refused);
  EXPECT_EQ(refused.attempts, 0);
  EXPECT_NE(refused.detail.find("not a known push service"), std::string::npos);
  EXPECT_EQ(refused.detail.find("/push/"), std::string::npos) << refused.detail;
  EXPECT_EQ(strict->counts().of(Outcome::refused), 1u);

  // Allowed, but its certificate is from a CA nobody trusts here: no request is made.
  o = options();
  o.extra_ca.reset();
  o.max_attempts = 1;
  const auto untrusted = send_one(sender(o), service_.subscription("ok"), message_);
  EXPECT_EQ(untrusted.outcome, Outcome::unreachable);
  EXPECT_NE(untrusted.detail.find("TLS"), std::string::npos) << untrusted.detail;
  // The handshake fails before a request is written, so the service has recorded nothing, neither
  // from this send nor from the refused one above.
  EXPECT_TRUE(service_.received().empty());

  // Trusted, but reached by an address its certificate does not name.
  o = options();
  // The address and port must be allowed, or the send would be refused before TLS and the
  // certificate's name would not be tested.
  o.allowed = {{"127.0.0.1", service_.allow_entry().port}};
  o.max_attempts = 1;
  auto by_address = service_.subscription("ok");
  // Only the endpoint is swapped, so the subscription's keys stay valid. Parsing a new URL keeps
  // host, origin and target in step with it.
  by_address.endpoint = *parse_endpoint(
      "https://127.0.0.1:" + std::to_string(service_.allow_entry().port) + "/push/ok/1");
  const auto misnamed = send_one(sender(o), by_address, message_);
  EXPECT_EQ(misnamed.outcome, Outcome::unreachable);
  EXPECT_NE(misnamed.detail.find("TLS"), std::string::npos) << misnamed.detail;
  EXPECT_TRUE(service_.received().empty());

  // A CA file that cannot be loaded makes create() fail, rather than yield a sender that trusts
  // fewer CAs than asked.
  o = options();
  o.extra_ca = "/nonexistent/ca.pem";
  EXPECT_FALSE(PushSender::create(io_.get_executor(), *key_, o));
}

// With the clock at 08:49:37, the date 08:50:37 is a wait of 60 seconds, and 08:48:37, already
// past, is 0 rather than negative. A number too large to hold becomes the longest wait instead of
// an error, so it cannot be taken for a missing header.
TEST(PushRetryAfter, SecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37
  struct Case {
    std::string_view value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"120", std::chrono::seconds(120)},
      {" 0 ", std::chrono::seconds(0)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", std::chrono::seconds(60)},
      {"Sun, 06 Nov 1994 08:48:37 GMT", std::chrono::seconds(0)},
      {"99999999999999999999999", std::chrono::seconds::max()},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

}  // namespace
}  // namespace linkhost::push
