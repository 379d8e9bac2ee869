/*
 * Checks what dispatch and dispatch_body answer for each kind of request, and what they leave
 * behind in the log, the history, the device list and the calls to the network tool. The fixture
 * supplies a state in a temporary directory whose tool is a fake: a test sets the fake's next
 * result, dispatches a request, then inspects the response and the arguments the fake recorded.
 * Failures of the file stores are produced with real files, and one test replaces the runner
 * itself to see the exact command lines. Most tests use the state's plain token; the push test
 * installs a credentials object, since subscriptions need a device's own credential.
 */
#include "link/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/files.hpp"
#include "history/history.hpp"
#include "history/test_rows.hpp"
#include "link/link_state.hpp"
#include "link/link_test_support.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "push/subscription_store.hpp"
#include "spool/spool.hpp"
#include "testing/dir.hpp"
#include "vorn/cli.hpp"

namespace linkhost {
namespace {

using namespace link_proto;
using fake::Fakes;

class DispatchTest : public ::testing::Test {
 protected:
  // The directory is checked first because the history, the spool and the other files of the state
  // are created below it.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    state = fakes.state(dir.path());
  }

  files::TestDir dir;
  Fakes fakes;
  LinkState state;
};

TEST_F(DispatchTest, WrongTokensAreRefusedAndNothingRuns) {
  // Near misses as well as a plainly different token: the empty string, the right token with one
  // character added, and the right token without its first character. A comparison by prefix or
  // suffix would let some of these through.
  const std::string tokens[] = {"other-token", "", std::string(Fakes::token) + "x",
                                std::string(Fakes::token).substr(1)};
  for (const auto& token : tokens) {
    // The streaming requests are in the list too: they must be refused for their token before they
    // get the answer that they are handled elsewhere.
    const Request requests[] = {
        request::Pair{token, "pixel"},
        request::Ping{token},
        request::ListEndpoints{token},
        request::Send{token, "bob", "me", R"({"msg-id":"m1"})", "hi"},
        request::DigestSnapshot{token, "bob", 3},
        request::DigestFollow{token, "bob"},
        request::HistoryFetch{token, "bob", 0},
        request::SpoolDrain{token, "pixel"},
    };
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(tag_of(request)) + " with token '" + token + "'");
      // The same text for every request and token, so the answer does not tell how close a guess
      // was.
      EXPECT_EQ(dispatch(state, request), Response{response::Error{"unauthorized"}});
    }
  }
  // A refusal must also have no effects: no run of the tool, no registered device and no history
  // row.
  EXPECT_EQ(fakes.calls(), 0);
  EXPECT_TRUE(state.spools->devices().empty());
  EXPECT_TRUE(test::fetch(*state.history, "bob", 0)->empty());
}

TEST_F(DispatchTest, PairRegistersTheDevice) {
  auto r = dispatch(state, request::Pair{Fakes::token, "pixel 8"});
  EXPECT_EQ(fakes.log.take(), "paired device pixel 8\n");
  // No device credential comes back, because this state has only the one token, which the device
  // goes on using.
  EXPECT_EQ(r, (Response{response::Paired{"mobile-gw", "0.1.0", std::nullopt}}));
  EXPECT_EQ(state.spools->devices(), std::vector<std::string>{"pixel 8"});
}

TEST_F(DispatchTest, PairReportsARegistrationFailure) {
  // A directory in the place of the device's queue file makes the registration fail. Unlike
  // removed permissions, this also works when the tests run as root.
  std::filesystem::create_directories(dir.path() / "spool" / "pixel.jsonl");
  auto r = dispatch(state, request::Pair{Fakes::token, "pixel"});
  // The "paired device" line must not appear when the registration failed.
  EXPECT_EQ(fakes.log.take(), "");
  auto* error = std::get_if<response::Error>(&r);
  ASSERT_NE(error, nullptr);
  // What follows the prefix comes from the failed file operation, so it is not compared.
  EXPECT_TRUE(error->message.starts_with("register device: ")) << error->message;
}

TEST_F(DispatchTest, PairBeyondTheDeviceLimitIsRefusedWithHowToUnpair) {
  state.max_devices = 1;
  EXPECT_EQ(dispatch(state, request::Pair{Fakes::token, "pixel"}),
            (Response{response::Paired{"mobile-gw", "0.1.0", std::nullopt}}));
  EXPECT_EQ(dispatch(state, request::Pair{Fakes::token, "tablet"}),
            Response{response::Error{"register device: this host pairs at most 1 device(s); unpair "
                                     "one first with: linkhost unpair DEVICE"}});
  EXPECT_EQ(dispatch(state, request::Pair{Fakes::token, "pixel"}),
            (Response{response::Paired{"mobile-gw", "0.1.0", std::nullopt}}))
      << "a paired device pairs again";
  // Three requests but two lines: the refused tablet leaves none, and the repeated pairing is
  // logged again.
  EXPECT_EQ(fakes.log.take(), "paired device pixel\npaired device pixel\n");
  EXPECT_EQ(state.spools->devices(), std::vector<std::string>{"pixel"});
}

TEST_F(DispatchTest, PingListAndDigestPassTextsThroughUnchanged) {
  EXPECT_EQ(dispatch(state, request::Ping{Fakes::token}), Response{response::Pong{}});

  fakes.endpoints = Result<std::string>(R"({"endpoints":[]})");
  EXPECT_EQ(dispatch(state, request::ListEndpoints{Fakes::token}),
            Response{response::Endpoints{R"({"endpoints":[]})"}});
  // The tool's error text reaches the phone as it is, with no prefix.
  fakes.endpoints = fail(Error::other("vorn: not running"));
  EXPECT_EQ(dispatch(state, request::ListEndpoints{Fakes::token}),
            Response{response::Error{"vorn: not running"}});

  // Neither JSON nor without a trailing newline: the digest is passed on without being parsed or
  // trimmed.
  fakes.digest = Result<std::string>("not even json\n");
  EXPECT_EQ(dispatch(state, request::DigestSnapshot{Fakes::token, "bob", std::nullopt}),
            Response{response::Digest{"not even json\n"}});
  EXPECT_EQ(fakes.last_digest(), (std::pair<std::string, std::optional<std::uint64_t>>{"bob", {}}));
  // An `after` of 0 must arrive as 0 and not be taken for a missing one; the request before it
  // checks the missing case.
  dispatch(state, request::DigestSnapshot{Fakes::token, "ann", 0});
  EXPECT_EQ(fakes.last_digest(), (std::pair<std::string, std::optional<std::uint64_t>>{"ann", 0}));
  fakes.digest = fail(Error::other("no such endpoint"));
  EXPECT_EQ(dispatch(state, request::DigestSnapshot{Fakes::token, "bob", 1}),
            Response{response::Error{"no such endpoint"}});
}

// A phone repeating a failing request cannot flood the log: each operation's failures are
// logged at most once per interval, whatever the target.
TEST_F(DispatchTest, ToolFailuresAreLoggedAtMostOncePerIntervalForEachOperation) {
  fakes.endpoints = fail(Error::other("vorn: not running"));
  // No line the sender recognizes, so the outcome is Other, the one kind of send outcome that is
  // logged as a tool failure.
  fakes.send_line = "kaboom";
  for (int i = 0; i < 3; ++i) {
    dispatch(state, request::ListEndpoints{Fakes::token});
    // The target changes after the first round. Were the interval kept for each target, a line
    // about ann would appear as well.
    dispatch(state, request::Send{Fakes::token, i == 0 ? "bob" : "ann", "me", "{}", "b"});
  }
  // Six failures give two lines, each from the first round: listing and sending have separate
  // intervals, so neither silences the other.
  EXPECT_EQ(fakes.log.take(),
            "vorn endpoint list failed: vorn: not running\n"
            "vorn send to bob failed: kaboom\n");
}

TEST_F(DispatchTest, SendLogsOnlySuccessfulSends) {
  // Pairs a line printed by the tool with the label and success flag the phone should get.
  struct Case {
    const char* line;
    const char* outcome;
    bool success;
  };
  const Case cases[] = {
      {"SENT:bob", "sent", true},         {"SENT(WAN):bob@node7", "sent-wan", true},
      {"QUEUED:bob", "queued", true},     {"QUEUED(idle-only):bob", "queued-idle-only", true},
      {"DEFERRED", "deferred", true},     {"NO_PERCH:bob", "no-perch", false},
      {"kaboom", "error: kaboom", false},
  };
  // The number of rows the log should hold so far. It ends at five, as two of the seven cases
  // fail.
  int logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fakes.send_line = c.line;
    // The id is built from the expected label, so each case has its own and the row read back can
    // be told from earlier ones.
    const std::string payload = R"({"msg-id":"id-)" + std::string(c.outcome) + R"("})";
    auto r = dispatch(state, request::Send{Fakes::token, "bob", "me", payload, "body text"});
    // An unrecognized line is not lost: its text comes back in the label, as in "error: kaboom".
    EXPECT_EQ(r, Response{(response::SendResult{c.outcome, c.success})});
    EXPECT_EQ(fakes.last_send(), (std::array<std::string, 4>{"bob", "me", payload, "body text"}));
    if (c.success) ++logged;
    // A limit of 0 asks for all rows, so the count below covers the whole log and shows that a
    // failed send added nothing.
    auto rows = test::fetch(*state.history, "bob", 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(logged));
    if (!c.success) continue;
    const auto& row = rows->back();
    EXPECT_EQ(row.msg_id, "id-" + std::string(c.outcome));
    EXPECT_EQ(row.dir, Direction::Out);
    EXPECT_EQ(row.from, "me");
    EXPECT_EQ(row.body, "body text");
    EXPECT_EQ(row.json, payload);
    // The time comes from the real clock, so the test asks only that it was set.
    EXPECT_GT(row.ts_ms, 0u);
  }
}

TEST_F(DispatchTest, SendWithoutMessageIdLogsARowWithoutOne) {
  fakes.send_line = "QUEUED:bob";
  dispatch(state, request::Send{Fakes::token, "bob", "me", "not json", "b"});
  auto rows = test::fetch(*state.history, "bob", 0);
  ASSERT_EQ(rows->size(), 1u);
  // A payload that cannot be parsed does not stop the send or its row; the row just has no id and
  // keeps the payload as it was given.
  EXPECT_EQ(rows->front().msg_id, std::nullopt);
  EXPECT_EQ(rows->front().json, "not json");
}

TEST_F(DispatchTest, FailedHistoryAppendStillReportsTheSend) {
  // A directory where bob's log file belongs makes the append fail while the send itself succeeds.
  std::filesystem::create_directories(dir.path() / "history" / "bob.jsonl");
  fakes.send_line = "SENT:bob";
  auto r = dispatch(state, request::Send{Fakes::token, "bob", "me", "{}", "b"});
  const std::string err = fakes.log.take();
  // The message was sent, so the phone is told so; the lost row shows only in the host's log.
  EXPECT_EQ(r, Response{(response::SendResult{"sent", true})});
  EXPECT_TRUE(err.starts_with("history append failed for bob: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(DispatchTest, HistoryFetchReturnsTheNewestRowsOldestFirst) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(state.history->append(
        "bob", HistoryEntry{
                   "m" + std::to_string(i), 1, Direction::In, "bob", "b" + std::to_string(i), {}}));
  // Rows b0, b1 and b2 are stored; a limit of 2 drops the oldest, b0, and the other two keep the
  // order they were written in.
  auto r = dispatch(state, request::HistoryFetch{Fakes::token, "bob", 2});
  auto* history = std::get_if<response::History>(&r);
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(history->entries.size(), 2u);
  EXPECT_EQ(history->entries[0].body, "b1");
  EXPECT_EQ(history->entries[1].body, "b2");
  // An endpoint without a log has an empty history, not an error.
  EXPECT_EQ(dispatch(state, request::HistoryFetch{Fakes::token, "nobody", 0}),
            Response{response::History{}});
}

// The History answer is byte for byte what encoding the decoded rows gives, whether a stored
// line is compact (copied) or not (decoded and encoded again); a row too large for any frame is
// skipped and named on standard error, and the rows around it still come.
TEST_F(DispatchTest, HistoryFetchAnswersAsTheEncoderWouldAndSkipsRowsTooLargeForAFrame) {
  const HistoryEntry a{"a", 1, Direction::In, "bob", "a", {}};
  // The newline and the quotes in the body need escaping, so a mistake in copying or encoding
  // again would show.
  const HistoryEntry c{"c", 3, Direction::Out, "me", "c\n\"quoted\"", R"({"k":1})"};
  // The body alone is as long as a frame may be, so with the rest of its row it cannot fit in one.
  const HistoryEntry huge{"huge", 2, Direction::In, "bob", std::string(frame_limit, 'h'), {}};
  const std::string loose_c = R"({"msg_id":"c", "ts_ms":3,"dir":"out","from":"me",)"
                              R"("body":"c\n\u0022quoted\u0022","json":"{\"k\":1}"})";
  // Written straight to the log file, because append would store the rows in the encoder's own
  // form.
  ASSERT_TRUE(files::replace_file(state.history->log_path("bob"),
                                  encode(a) + "\n" + encode(huge) + "\n" + loose_c + "\n")
                  .has_value());
  // dispatch_body and not dispatch, since the exact bytes matter here and dispatch would decode
  // them.
  const std::string body = dispatch_body(state, request::HistoryFetch{Fakes::token, "bob", 0});
  EXPECT_EQ(fakes.log.take(), "history row too large for a frame skipped for bob: msg_id huge\n");
  EXPECT_EQ(body, encode(Response{response::History{{a, c}}}));

  // Rows that together outgrow a frame: the answer of old, without reading on.
  std::string many;
  // Each row of about 300000 bytes fits in a frame alone, and three of them do together, but four
  // come to 1200000, more than the limit of 1048576. So this is an Error about the whole answer,
  // not a skipped row.
  for (int i = 0; i < 4; ++i)
    many += encode(HistoryEntry{{}, 1, Direction::In, "bob", std::string(300000, 'm'), {}}) + "\n";
  ASSERT_TRUE(files::replace_file(state.history->log_path("many"), many).has_value());
  EXPECT_EQ(dispatch_body(state, request::HistoryFetch{Fakes::token, "many", 0}),
            encode(Response{response::Error{
                "response too large: more than the frame limit of 1048576 bytes; ask again with "
                "a smaller limit"}}));
  // The same large log with a wrong token: the caller learns only that it is unauthorized, not
  // that the history is large.
  EXPECT_EQ(dispatch_body(state, request::HistoryFetch{"wrong", "many", 0}),
            encode(Response{response::Error{"unauthorized"}}));
}

TEST_F(DispatchTest, StreamingRequestsAreHandledElsewhere) {
  const Response expected = response::Error{"stream rpc: handled at transport layer"};
  EXPECT_EQ(dispatch(state, request::DigestFollow{Fakes::token, "bob"}), expected);
  EXPECT_EQ(dispatch(state, request::SpoolDrain{Fakes::token, "pixel"}), expected);
  // The refusal to stream is given without starting the tool.
  EXPECT_EQ(fakes.calls(), 0);
}

// The requests reach `vorn` as exactly these command lines, through the state's one runner.
TEST_F(DispatchTest, RequestsRunTheirCommandLinesThroughTheRunner) {
  // Stands in for the process runner and keeps the arguments and the input of each run. The lists
  // are mutable because run is const in the interface.
  struct Recorder : CliRunner {
    mutable std::vector<std::vector<std::string>> runs;
    mutable std::vector<std::optional<std::string>> inputs;
    Result<ToolRun> run(std::span<const std::string_view> args,
                        std::optional<std::string_view> input) const override {
      // The arguments arrive as views, so they are copied into strings that outlive the call.
      runs.emplace_back(args.begin(), args.end());
      inputs.emplace_back(input ? std::optional<std::string>(*input) : std::nullopt);
      // One output serves all runs: listing and digest pass the text on unread, and a send reads
      // it as queued.
      return ToolRun{.out = "QUEUED:x\n"};
    }
  };
  auto runner = std::make_shared<Recorder>();
  // Replaces the runner the fixture put into the state; the requests below reach only this one.
  state.runner = runner;
  dispatch(state, request::ListEndpoints{Fakes::token});
  dispatch(state, request::DigestSnapshot{Fakes::token, "bob", 7});
  dispatch(state, request::DigestSnapshot{Fakes::token, "bob", std::nullopt});
  const Response sent = dispatch(state, request::Send{Fakes::token, "bob", "me", "{}", "body"});
  EXPECT_EQ(sent, (Response{response::SendResult{"queued", true}}));
  using V = std::vector<std::string>;
  ASSERT_EQ(runner->runs.size(), 4u);
  EXPECT_EQ(runner->runs[0], (V{"endpoint", "list", "--json", "--show-all"}));
  // The `after` of 7 becomes a separate "--after" argument; the next run, without it, must leave
  // the flag out altogether.
  EXPECT_EQ(runner->runs[1], (V{"endpoint", "digest", "bob", "--json", "--after", "7"}));
  EXPECT_EQ(runner->runs[2], (V{"endpoint", "digest", "bob", "--json"}));
  EXPECT_EQ(runner->runs[3],
            (V{"send", "bob", "--from", "me", "--user-msg", "--json-payload", "{}"}));
  // The message body goes to the tool as its input and does not appear among the arguments checked
  // above. A listing has no input at all, which is not the same as an empty one.
  EXPECT_EQ(runner->inputs[3], "body");
  EXPECT_EQ(runner->inputs[0], std::nullopt);
}

// A browser's subscription at `endpoint`.
std::string subscription_at(std::string_view endpoint) {
  // The endpoint is pasted in without escaping, so it must contain no quotes or backslashes. The
  // keys are the same each time, so the cases differ only in their address.
  return R"({"endpoint":")" + std::string(endpoint) +
         R"(","expirationTime":null,"keys":{"p256dh":"BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4","auth":"BTBZMqHH6r4Tts7J_aSIgg"}})";
}

TEST_F(DispatchTest, PushRequestsKeepADevicesSubscriptionsToAllowedServicesOnly) {
  // The shared token is allowed here so that it passes authorization; its push requests are then
  // refused for lacking a device, not as unauthorized.
  auto credentials = Credentials::open({.file = dir.path() / "devices.jsonl",
                                        .shared_token = std::string(Fakes::token),
                                        .shared = true});
  ASSERT_TRUE(credentials);
  state.credentials = *credentials;
  const Response off = response::Error{"push notifications are not available on this host"};
  // Asked before a subscription store is installed: a valid token gets the answer that push is
  // off, not the key.
  EXPECT_EQ(dispatch(state, request::PushKey{Fakes::token}), off);

  auto store = push::SubscriptionStore::open(dir.path());
  ASSERT_TRUE(store);
  state.subscriptions = *store;
  state.push_key = "BKey";
  // An entry allows a host together with a port. The address without a port below means 443, the
  // default of https, and is refused although its host is the same.
  state.push_allowed = {{"push.example.net", 8443}};
  // Paired with a code and not with the shared token, because only a code yields the device
  // credential the cases need.
  const auto paired = dispatch(state, request::Pair{(*credentials)->new_code(), "pixel"});
  ASSERT_TRUE(std::holds_alternative<response::Paired>(paired));
  const std::string device = *std::get<response::Paired>(paired).device_token;
  const std::string fcm = "https://fcm.googleapis.com/fcm/send/abc";
  const std::string own = "https://push.example.net:8443/p/1";
  const Response subscribed = response::PushSubscribed{};
  const Response needs_device = response::Error{
      "push notifications need this device's own credential: pair it with a pairing code"};
  // The cases run in order on one store, so later ones see what earlier ones kept; "again:
  // replaces" depends on the case before it.
  const struct {
    const char* name;
    Request request;
    Response expected;  // an Error: its text starts with the message
  } cases[] = {
      {"key", request::PushKey{device}, response::PushKey{"BKey"}},
      {"known service", request::PushSubscribe{device, subscription_at(fcm)}, subscribed},
      {"allowed host", request::PushSubscribe{device, subscription_at(own)}, subscribed},
      {"again: replaces", request::PushSubscribe{device, subscription_at(own)}, subscribed},
      {"another port",
       request::PushSubscribe{device, subscription_at("https://push.example.net/p")},
       response::Error{"subscription refused: "}},
      {"another host", request::PushSubscribe{device, subscription_at("https://127.0.0.1:9/p")},
       response::Error{"subscription refused: "}},
      {"plain http", request::PushSubscribe{device, subscription_at("http://fcm.googleapis.com/p")},
       response::Error{"subscription: "}},
      {"not json", request::PushSubscribe{device, "{"}, response::Error{"subscription: "}},
      {"shared token", request::PushSubscribe{Fakes::token, subscription_at(fcm)}, needs_device},
      {"shared token unsubscribes", request::PushUnsubscribe{Fakes::token, fcm}, needs_device},
      {"wrong token", request::PushKey{"nope"}, response::Error{"unauthorized"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response got = dispatch(state, c.request);
    // Errors are compared by their beginning, since the reason that follows comes from the parser
    // or the check of allowed services. Other answers must match exactly.
    if (const auto* expected = std::get_if<response::Error>(&c.expected)) {
      const auto* error = std::get_if<response::Error>(&got);
      ASSERT_NE(error, nullptr) << encode(got);
      EXPECT_TRUE(error->message.starts_with(expected->message)) << error->message;
    } else {
      EXPECT_EQ(got, c.expected) << encode(got);
    }
  }
  auto kept = (*store)->list("pixel");
  ASSERT_TRUE(kept);
  // Three subscriptions were accepted, but two had the same address, so two remain; the refused
  // ones left nothing.
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].endpoint.url, fcm);
  EXPECT_EQ((*kept)[1].endpoint.url, own);

  // Unsubscribing removes it, and says the same for one already gone.
  EXPECT_EQ(dispatch(state, request::PushUnsubscribe{device, fcm}),
            Response{response::PushUnsubscribed{}});
  EXPECT_EQ(dispatch(state, request::PushUnsubscribe{device, fcm}),
            Response{response::PushUnsubscribed{}});
  // Only the address named in the request was removed; the device's other subscription is still
  // there after both calls.
  EXPECT_EQ((*store)->list("pixel")->size(), 1u);
}

}  // namespace
}  // namespace linkhost
