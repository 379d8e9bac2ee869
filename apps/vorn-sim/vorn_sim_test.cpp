// Runs the vorn-sim program through the production runner, as the host will.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "proto/json.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "vorn/cli.hpp"
#include "vorn/process_runner.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = SendOutcome::Kind;

// A fresh world per test, named through the environment that every child inherits.
class VornSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a writable string, and world_ can be
    // copied from it only after the call.
    std::string tmpl = (fs::path(::testing::TempDir()) / "world-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    world_ = tmpl;
    ::setenv("VORN_SIM_WORLD", world_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_SIM_WORLD");
    // Takes everything a test left in its world with it, including a socket file bound there.
    fs::remove_all(world_);
  }

  // Runs one command to its end. The tests below count on the Result holding the standard output
  // on success and, when the child fails, an error whose message begins with what it wrote to
  // standard error.
  Result<std::string> sim(std::vector<std::string_view> args,
                          std::optional<std::string_view> input = std::nullopt) const {
    return output_of(runner_.run(args, input));
  }

  // An ASSERT returns only from the function it stands in, so a failure here is recorded but the
  // calling test goes on.
  void set_endpoint(std::string_view name, std::string_view state, std::string_view node = "") {
    std::vector<std::string_view> args = {"endpoint", "set", name, "--state", state};
    // The option is left out altogether for an empty node, so a state without a node is set just
    // as a user would type it.
    if (!node.empty()) args.insert(args.end(), {"--node", node});
    auto got = sim(args);
    ASSERT_TRUE(got) << got.error().message;
  }

  fs::path world_;
  ProcessRunner runner_{VORN_SIM_PROGRAM, 10s};
};

// A long-running vorn-sim child whose output a test reads line by line.
struct Running : test::Running {
  // The tests count on destruction to end the child, and so give it a block of its own where its
  // end matters.
  explicit Running(std::vector<std::string> args)
      : test::Running(VORN_SIM_PROGRAM, std::move(args)) {}
};

// The production call list_endpoints gets the suspended endpoint too, while the plain command
// leaves it out. Both keep the order in which the endpoints were first set.
TEST_F(VornSimTest, ListsEndpointsWithSuspendedOnesOnlyOnRequest) {
  set_endpoint("ops", "active");
  set_endpoint("far", "remote", "node-2");
  set_endpoint("sleepy", "suspended");
  EXPECT_EQ(list_endpoints(runner_), R"({"endpoints":[{"name":"ops","state":"active"},)"
                                     R"({"name":"far","state":"remote","node":"node-2"},)"
                                     R"({"name":"sleepy","state":"suspended"}]})"
                                     "\n");
  EXPECT_EQ(sim({"endpoint", "list", "--json"}),
            R"({"endpoints":[{"name":"ops","state":"active"},)"
            R"({"name":"far","state":"remote","node":"node-2"}]})"
            "\n");
  // The readable form separates fields with tabs and has a third field only where there is a node.
  EXPECT_EQ(sim({"endpoint", "list"}), "ops\tactive\nfar\tremote\tnode-2\n");
}

// Each case sends twice: once raw, to pin the printed line, and once through send_message, to show
// that the production parser understands that line. For "remote" on "n9" these are
// "SENT(WAN):t@n9" and Kind::SentWan.
TEST_F(VornSimTest, ASendPrintsTheResultLineOfTheTargetsState) {
  struct Case {
    std::string_view state, node, line;
    Kind kind;
  };
  const Case cases[] = {
      {"active", "", "SENT:t", Kind::Sent},
      {"remote", "n9", "SENT(WAN):t@n9", Kind::SentWan},
      {"busy", "", "QUEUED:t", Kind::Queued},
      {"idle-only", "", "QUEUED(idle-only):t", Kind::QueuedIdleOnly},
      {"suspended", "", "DEFERRED", Kind::Deferred},
  };
  for (const auto& c : cases) {
    // The same name is set again for each case, so this also shows that a later set replaces the
    // state and node of an earlier one.
    set_endpoint("t", c.state, c.node);
    const auto args = send_args("t", "gw", "{}");
    EXPECT_EQ(output_of(runner_.run(args, "hi")), std::string(c.line) + "\n");
    EXPECT_EQ(send_message(runner_, "t", "gw", "{}", "hi"), SendOutcome(c.kind)) << c.state;
  }
}

TEST_F(VornSimTest, ASendToAnUnknownTargetIsRefusedAsNoPerch) {
  // The raw run is needed here because output_of would not let the test look at output, error text
  // and status separately.
  const auto args = send_args("ghost", "gw", "{}");
  auto got = runner_.run(args, "hi");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->out, "NO_PERCH:ghost\n");
  EXPECT_TRUE(got->err.starts_with("no endpoint named ghost\n")) << got->err;
  EXPECT_NE(got->status, 0);
  // The non-zero status does not turn this into a failed call: the NO_PERCH line on standard
  // output decides the outcome.
  EXPECT_EQ(send_message(runner_, "ghost", "gw", "{}", "hi"), SendOutcome(Kind::NoPerch));
}

TEST_F(VornSimTest, ASentMessageReachesTheDigestAndTheInbox) {
  // A busy target still records the message at once; only the result line differs from that of an
  // active one.
  set_endpoint("ops", "busy");
  // The payload holds escaped quotes of its own, so the checks below notice if one level of JSON
  // escaping is lost or doubled.
  const std::string payload = R"({"msg-id":"m-1","text":"it's \"quoted\""})";
  EXPECT_EQ(send_message(runner_, "ops", "mobile-gw", payload, "two\nlines"),
            SendOutcome(Kind::Queued));
  // This post becomes entry 2 of the digest, after the send, which is why the cursor below is 2.
  ASSERT_TRUE(sim({"endpoint", "post", "ops", "--from", "agent", "--text", "status"}));

  auto all = digest_snapshot(runner_, "ops", true, std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->starts_with(R"({"endpoint":"ops","cursor":2,"entries":[{"seq":1,)")) << *all;
  EXPECT_NE(all->find(R"("from":"mobile-gw","text":"two\nlines","json":"{\"msg-id\":\"m-1\",)"),
            std::string::npos)
      << *all;

  // The position is exclusive: after 1, entry 1 is gone and entry 2 is the first one returned.
  auto later = digest_snapshot(runner_, "ops", true, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->find(R"("seq":1,)"), std::string::npos);
  EXPECT_NE(later->find(R"({"seq":2,)"), std::string::npos);
  EXPECT_NE(later->find(R"("from":"agent","text":"status"})"), std::string::npos);
  EXPECT_EQ(digest_snapshot(runner_, "ops", false, 1), "#2 agent: status\n");

  Running listen({"listen", "ops"});
  ASSERT_TRUE(listen.started());
  // The payload travels as a JSON string inside JSON, so its \" is printed as \\\". The line break
  // in the body is printed as \n, which keeps the message on one line.
  EXPECT_EQ(listen.next_line(),
            R"({"headers":[["from","mobile-gw"],["type","user-msg"],["json",)"
            R"("{\"msg-id\":\"m-1\",\"text\":\"it's \\\"quoted\\\"\"}"]],"body":"two\nlines"})");
}

TEST_F(VornSimTest, DigestErrorsAreReported) {
  auto unknown = digest_snapshot(runner_, "nobody", true, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("unknown endpoint: nobody\n"));
  set_endpoint("ops", "active");
  // A sign, a word, a fraction and empty text are all refused. The upper limit in the message is
  // the largest unsigned 64-bit value.
  for (std::string_view bad : {"-1", "x", "1.5", ""}) {
    auto got = sim({"endpoint", "digest", "ops", "--after", bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message.starts_with(
        "vorn-sim: --after: expected a whole number from 0 to 18446744073709551615, got \"" +
        std::string(bad) + "\"\n"))
        << got.error().message;
  }
}

TEST_F(VornSimTest, BadScriptingInputIsRefused) {
  auto got = sim({"endpoint", "set", "x", "--state", "asleep"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("unknown state: asleep\n"));
  got = sim({"endpoint", "set", "x", "--state", "remote"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("a remote endpoint needs --node\n"));
  got = sim({"endpoint", "post", "nobody", "--from", "a", "--text", "t"});
  ASSERT_FALSE(got);
  // The byte 0xff cannot occur in UTF-8. No endpoint "x" exists either, yet the error is about the
  // body, so the body is checked before the target is looked up.
  got = sim({"send", "x", "--from", "a", "--user-msg"}, "\xff");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("the message body is not valid UTF-8\n"));
  // An empty list proves that none of the refused commands above left an endpoint behind.
  EXPECT_EQ(sim({"endpoint", "list", "--json"}), "{\"endpoints\":[]}\n");

  ::unsetenv("VORN_SIM_WORLD");
  // This comes last because every other command in the test needs the variable that has just been
  // removed.
  got = sim({"endpoint", "list"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("VORN_SIM_WORLD is not set"));
}

TEST_F(VornSimTest, BindPrintsATokenAndRegistersTheEndpoint) {
  auto out = sim({"bind", "mobile-gw"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->starts_with("BOUND:mobile-gw token=")) << *out;
  // The token is read with the production parser, so the printed line and the parser are checked
  // against each other.
  auto token = parse_bind_token(*out);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  // No set_endpoint was called, so the outcome Sent shows that bind itself registered the name,
  // and as active.
  EXPECT_EQ(send_message(runner_, "mobile-gw", "agent", "{}", "hi"), SendOutcome(Kind::Sent));
}

TEST_F(VornSimTest, FollowPrintsEachNewEntryAsOneCompactJsonLine) {
  set_endpoint("ops", "active");
  ASSERT_TRUE(sim({"endpoint", "post", "ops", "--from", "a", "--text", "before"}));
  Running follow({"endpoint", "digest", "ops", "--follow", "--json"});
  ASSERT_TRUE(follow.started());
  // A started process is not yet a watching one. Without this wait, "first" could be posted before
  // the follower has noted its position, and then would not be printed as new.
  ASSERT_TRUE(sim({"wait-followers", "ops"}));
  ASSERT_TRUE(sim({"endpoint", "post", "ops", "--from", "a", "--text", "first"}));
  EXPECT_EQ(send_message(runner_, "ops", "gw", R"({"k":1})", "second"), SendOutcome(Kind::Sent));

  // "before" took sequence number 1 ahead of the follower, so the first line printed has to be
  // number 2.
  auto one = follow.next_line();
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->starts_with(R"({"seq":2,"ts_ms":)")) << *one;
  EXPECT_TRUE(one->ends_with(R"(,"from":"a","text":"first"})")) << *one;
  auto two = follow.next_line();
  ASSERT_TRUE(two);
  // A send adds its payload as a "json" member, which the plain post above does not have.
  EXPECT_TRUE(two->ends_with(R"(,"from":"gw","text":"second","json":"{\"k\":1}"})")) << *two;
  auto decoded = link_proto::string_member(*two, "text");
  EXPECT_EQ(decoded, "second");
  // Silence can only be watched for a limited time; a repeated entry would show up here.
  EXPECT_EQ(follow.next_line(100ms), std::nullopt);
}

TEST_F(VornSimTest, WaitFollowersSeesFollowersComeAndGo) {
  set_endpoint("ops", "active");
  // A count of 0 already holds with no follower running, so this succeeds at once. The next call
  // uses the default count, which is not met, and fails when its 50 ms are over.
  EXPECT_TRUE(sim({"wait-followers", "ops", "--count", "0"}));
  EXPECT_FALSE(sim({"wait-followers", "ops", "--timeout-ms", "50"}));
  {
    // Two processes follow the same endpoint and have to be counted separately, which works
    // because each marker file name carries a process id.
    Running a({"endpoint", "digest", "ops", "--follow", "--json"});
    Running b({"endpoint", "digest", "ops", "--follow", "--json"});
    EXPECT_TRUE(sim({"wait-followers", "ops", "--count", "2"}));
  }
  // Leaving the block ended both followers; the time allowed lets the count fall to 0 rather than
  // demanding it immediately.
  EXPECT_TRUE(sim({"wait-followers", "ops", "--count", "0", "--timeout-ms", "2000"}));
}

TEST_F(VornSimTest, ListenPrintsEachDeliveredMessageOnce) {
  // Deliver says what it delivered: the message as listen will print it.
  EXPECT_EQ(sim({"deliver", "gw", "--from", "agent-a", "--body", "waiting"}),
            "delivered to gw: "
            R"({"headers":[["from","agent-a"],["type","msg"]],"body":"waiting"})"
            "\n");
  {
    // The block ends this listener before the "after" message is delivered, so that one has to
    // wait in the inbox.
    Running listen({"listen", "gw"});
    ASSERT_TRUE(listen.started());
    EXPECT_EQ(listen.next_line(),
              R"({"headers":[["from","agent-a"],["type","msg"]],"body":"waiting"})");
    // Here the body comes from standard input instead of --body, and its final line break is kept,
    // as the \n in the expected line shows.
    ASSERT_TRUE(sim({"deliver", "gw", "--from", "agent-b", "--type", "alert", "--json-payload",
                     R"({"msg-id":"x"})"},
                    "live\n"));
    EXPECT_EQ(listen.next_line(), R"({"headers":[["from","agent-b"],["type","alert"],)"
                                  R"(["json","{\"msg-id\":\"x\"}"]],"body":"live\n"})");
  }
  ASSERT_TRUE(sim({"deliver", "gw", "--from", "agent-c", "--body", "after"}));
  Running again({"listen", "gw"});
  // The second listener starts where the first one stopped: "waiting" and "live" are not printed
  // again.
  EXPECT_EQ(again.next_line(), R"({"headers":[["from","agent-c"],["type","msg"]],"body":"after"})");
  EXPECT_EQ(again.next_line(100ms), std::nullopt);
}

// A stand-in for the host's inbound socket: accepts one writer at a time and talks to it with
// blocking, bounded reads and writes.
class FakeInbound {
 public:
  explicit FakeInbound(const fs::path& path) : listener_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    ok_ = listener_ >= 0 && text.size() < sizeof address.sun_path &&
          ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 4) == 0;
  }
  ~FakeInbound() {
    if (listener_ >= 0) ::close(listener_);
  }
  // A gtest ASSERT cannot be used in a constructor, so set-up trouble is kept in ok_ and a test
  // checks it before it starts a child.
  bool ok() const { return ok_; }

  // Hangs up on the writer, if any, and waits (bounded) for the next one to connect.
  bool accept_one(std::chrono::milliseconds within = 5s) {
    // The old connection must go before the wait begins: a child that is still connected has no
    // reason to connect again, and the wait would simply run out.
    writer_.reset();
    pollfd p{listener_, POLLIN, 0};
    // Both a timeout (0) and an error (negative) count as no writer. After a positive result a
    // connection is pending, which keeps the accept below from waiting without a limit.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return false;
    writer_.emplace(test::Client::adopt(fd));
    return true;
  }

  // No writer and no line in time look the same to the caller: both give nullopt.
  std::optional<std::string> line(std::chrono::milliseconds within = 5s) {
    return writer_ ? writer_->read_line(within) : std::nullopt;
  }
  // The line break is added here because answers are read line by line.
  void answer(std::string_view text) {
    ASSERT_TRUE(writer_ && writer_->write(std::string(text) + "\n"));
  }

 private:
  int listener_;
  std::optional<test::Client> writer_;
  bool ok_ = false;
};

std::string body_of(const std::optional<std::string>& line) {
  auto message = line ? link_proto::string_member(*line, "body") : std::nullopt;
  return message.value_or("<none>");
}

// listen --socket takes a message from the inbox only once it is acknowledged as stored: what
// was refused goes again after a pause, and what was not answered goes again on the next
// connection.
TEST_F(VornSimTest, ListenToASocketSendsAgainWhatWasNotAcknowledged) {
  const fs::path socket_path = world_ / "in.sock";
  FakeInbound host(socket_path);
  ASSERT_TRUE(host.ok());
  // All three are in the inbox before the listener exists, so their order on the socket is fixed.
  for (const char* body : {"one", "two", "three"})
    ASSERT_TRUE(sim({"deliver", "gw", "--from", "agent", "--body", body}));
  {
    Running listen({"listen", "gw", "--socket", socket_path.string()});
    ASSERT_TRUE(listen.started());

    ASSERT_TRUE(host.accept_one());
    // Three lines arrive before a single answer is given: the sender does not wait for one message
    // to be acknowledged before it sends the next.
    EXPECT_EQ(body_of(host.line()), "one");
    EXPECT_EQ(body_of(host.line()), "two");
    EXPECT_EQ(body_of(host.line()), "three");
    // Answers belong to messages by their order: "one" is stored, "two" is refused, "three" is
    // stored. Only "one" can leave the inbox, since messages are taken from the front and "two"
    // blocks the way.
    host.answer(R"({"stored":"a"})");
    host.answer(R"({"refused":"disk full"})");
    host.answer(R"({"stored":"c"})");
    // After a pause, everything from the refused one on comes again.
    EXPECT_EQ(body_of(host.line()), "two");
    EXPECT_EQ(body_of(host.line()), "three");
    // This answers the repeated "two" and leaves "three" as the oldest message without an answer.
    host.answer(R"({"stored":"b"})");
    // "three" is not answered: the connection breaks, and the next one starts with it.
    ASSERT_TRUE(sim({"deliver", "gw", "--from", "agent", "--body", "four"}));
    // "four" still comes over the old connection, although "three" is unanswered, so two messages
    // are open when it breaks.
    EXPECT_EQ(body_of(host.line()), "four");
    ASSERT_TRUE(host.accept_one());
    EXPECT_EQ(body_of(host.line()), "three");
    EXPECT_EQ(body_of(host.line()), "four");
    host.answer(R"({"stored":"c"})");
    host.answer(R"({"stored":"d"})");
    EXPECT_EQ(host.line(300ms), std::nullopt) << "nothing more to send";
  }
  // All four were taken from the inbox: a plain listener finds nothing left.
  Running after({"listen", "gw"});
  EXPECT_EQ(after.next_line(300ms), std::nullopt);
}

TEST_F(VornSimTest, ConcurrentSendsEachGetTheirOwnSequenceNumber) {
  set_endpoint("ops", "active");
  constexpr int threads = 4, sends = 5;
  std::vector<std::thread> pool;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < sends; ++i)
        if (send_message(runner_, "ops", "gw", "{}", "m") != SendOutcome(Kind::Sent)) ++failures[t];
    });
  for (auto& th : pool)
    th.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
  // The 4 threads send 5 messages each, so the digest must read #1 to #20 in file order. All
  // messages have the same sender and text, so it does not matter which thread got which number,
  // but a lost or repeated number changes the text.
  auto all = digest_snapshot(runner_, "ops", false, std::nullopt);
  ASSERT_TRUE(all);
  std::string want;
  for (int seq = 1; seq <= threads * sends; ++seq)
    want += "#" + std::to_string(seq) + " gw: m\n";
  EXPECT_EQ(*all, want);
}

}  // namespace
}  // namespace linkhost
