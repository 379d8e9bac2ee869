#include "vorn/cli.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace linkhost {
namespace {

using Kind = SendOutcome::Kind;
using Args = std::vector<std::string>;

// Records every command line it is asked to run and answers with a fixed result.
class RecordingRunner final : public CliRunner {
 public:
  explicit RecordingRunner(Result<std::string> answer = std::string())
      : answer_(std::move(answer)) {}

  Result<std::string> run(std::span<const std::string_view> args,
                          std::optional<std::string_view> input) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({Args(args.begin(), args.end()),
                      input ? std::optional<std::string>(*input) : std::nullopt});
    return answer_;
  }

  struct Call {
    Args args;
    std::optional<std::string> input;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<std::string> answer_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

TEST(ListEndpoints, RunsTheListCommandWithoutInputAndPassesTheResultOn) {
  RecordingRunner ok(std::string(R"({"endpoints":[]})"));
  EXPECT_EQ(list_endpoints(ok), R"({"endpoints":[]})");
  ASSERT_EQ(ok.calls().size(), 1u);
  EXPECT_EQ(ok.calls()[0].args, (Args{"endpoint", "list", "--json", "--show-all"}));
  EXPECT_EQ(ok.calls()[0].input, std::nullopt);

  RecordingRunner broken(fail(Error::other("vorn exited with status 2")));
  EXPECT_EQ(list_endpoints(broken), fail(Error::other("vorn exited with status 2")));
}

TEST(DigestSnapshot, BuildsTheCommandLine) {
  struct Case {
    bool want_json;
    std::optional<std::uint64_t> after;
    Args want;
  };
  const Case cases[] = {
      {true, 42, {"endpoint", "digest", "ops", "--json", "--after", "42"}},
      {true, std::nullopt, {"endpoint", "digest", "ops", "--json"}},
      {true, 0, {"endpoint", "digest", "ops", "--json", "--after", "0"}},
      {false, std::nullopt, {"endpoint", "digest", "ops"}},
      {false, 7, {"endpoint", "digest", "ops", "--after", "7"}},
      {true,
       UINT64_MAX,
       {"endpoint", "digest", "ops", "--json", "--after", "18446744073709551615"}},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(std::string("[]"));
    EXPECT_EQ(digest_snapshot(runner, "ops", c.want_json, c.after), "[]");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].args, c.want);
    EXPECT_EQ(runner.calls()[0].input, std::nullopt);
  }
}

TEST(DigestSnapshot, PassesTheErrorOnUnchanged) {
  RecordingRunner runner(fail(Error::other("unknown endpoint\nvorn exited with status 1")));
  EXPECT_EQ(digest_snapshot(runner, "ops", true, std::nullopt),
            fail(Error::other("unknown endpoint\nvorn exited with status 1")));
}

TEST(DigestSnapshot, RefusesAnEndpointThatReadsAsAnOption) {
  for (std::string_view name : {"--follow", "-x", "-"}) {
    RecordingRunner runner(std::string("[]"));
    auto got = digest_snapshot(runner, name, true, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid endpoint name: " + std::string(name));
    EXPECT_TRUE(runner.calls().empty());
  }
  // A dash later in the name is an ordinary character.
  RecordingRunner runner(std::string("[]"));
  EXPECT_TRUE(digest_snapshot(runner, "a--follow", true, std::nullopt));
}

TEST(SendArgs, IsTheSevenElementSendVector) {
  const std::string payload = R"({"text": "a \"quoted\" value", "n": 1})";
  const auto args = send_args("bob", "mobile-gw", payload);
  EXPECT_EQ(Args(args.begin(), args.end()),
            (Args{"send", "bob", "--from", "mobile-gw", "--user-msg", "--json-payload", payload}));
  EXPECT_EQ(args[6].data(), payload.data());  // borrowed, not copied
}

TEST(SendMessage, RunsTheSendWithTheBodyAsInput) {
  RecordingRunner runner(std::string("SENT:bob\n"));
  EXPECT_EQ(send_message(runner, "bob", "gw", "{}", "hello\nworld"), SendOutcome{Kind::Sent});
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args,
            (Args{"send", "bob", "--from", "gw", "--user-msg", "--json-payload", "{}"}));
  EXPECT_EQ(runner.calls()[0].input, "hello\nworld");
}

TEST(SendMessage, ClassifiesTheFirstLineOfOutputOrError) {
  struct Case {
    Result<std::string> answer;
    SendOutcome want;
  };
  const Case cases[] = {
      {std::string("QUEUED:bob\n"), {Kind::Queued}},
      {std::string("SENT(WAN):bob@n2\r\nmore\n"), {Kind::SentWan}},
      {std::string("DEFERRED\nNO_PERCH:bob\n"), {Kind::Deferred}},
      {std::string("SENT:bob"), {Kind::Sent}},
      {std::string("\nSENT:bob\n"), SendOutcome::other("")},
      {std::string(""), SendOutcome::other("")},
      {std::string("what?\nSENT:bob"), SendOutcome::other("what?")},
      {fail(Error::other("NO_PERCH:bob\nno such endpoint\nvorn exited with status 1")),
       {Kind::NoPerch}},
      {fail(Error::other("cannot start vorn: No such file or directory")),
       SendOutcome::other("cannot start vorn: No such file or directory")},
      {fail(Error::other("QUEUED:bob\nvorn exited with status 3")), {Kind::Queued}},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(c.answer);
    EXPECT_EQ(send_message(runner, "bob", "gw", "{}", "hi"), c.want)
        << (c.answer ? *c.answer : c.answer.error().message);
  }
}

TEST(SendMessage, RefusesATargetThatReadsAsAnOption) {
  RecordingRunner runner(std::string("SENT:x\n"));
  const SendOutcome got = send_message(runner, "--help", "gw", "{}", "hi");
  EXPECT_EQ(got, SendOutcome::other("invalid target: --help"));
  EXPECT_FALSE(got.is_success());
  EXPECT_EQ(got.label(), "error: invalid target: --help");
  EXPECT_TRUE(runner.calls().empty());
}

TEST(ParseBindToken, ReadsTheTokenOfTheFirstBoundLine) {
  struct Case {
    std::string_view output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"BOUND:mobile-gw token=abc123\n", "abc123"},
      {"BOUND:mobile-gw token=abc123", "abc123"},
      {"BOUND:gw\tmode=x  token=t0k\r\n", "t0k"},
      {"welcome\nBOUND:gw token=second-line\n", "second-line"},
      {"BOUND:gw token=\n", ""},
      {"BOUND:gw token=a token=b\n", "a"},
      {"BOUND:gw\u00a0token=nbsp\n", "nbsp"},
      {"BOUND:gw xtoken=no\n", std::nullopt},
      {"unrelated", std::nullopt},
      {"", std::nullopt},
      {" BOUND:gw token=indented\n", std::nullopt},
      {"bound:gw token=lower\n", std::nullopt},
      {"note token=elsewhere\nBOUND:gw token=real\n", "real"},
      // Only the first BOUND: line counts, even when a later one has a token.
      {"BOUND:gw\nBOUND:gw token=late\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_bind_token(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace linkhost
