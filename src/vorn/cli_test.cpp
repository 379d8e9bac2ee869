/*
 * Checks how the tool's command lines are built and how its answers are read, without starting a
 * process. The helpers printed and exited make the answer a run would have given, and
 * RecordingRunner hands that answer back while noting the arguments and input it received. A test
 * can therefore look at both ends of a call: what would have been run, and what the caller made of
 * the result. The argument builder, output_of and the bind token reader need no runner and are
 * called directly. Runners are made fresh for each table row, so a recorded call belongs to that
 * row alone.
 */
#include "vorn/cli.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace linkhost {
namespace {

using Kind = SendOutcome::Kind;
using Args = std::vector<std::string>;

// A run that exited with status 0 after writing `out`.
Result<ToolRun> printed(std::string out) {
  // The fields left out keep their defaults, status 0 and no failure, and the empty failure is
  // what marks the run as succeeded.
  return ToolRun{.out = std::move(out)};
}

// A run that exited with `code` after writing `out` and `err`.
Result<ToolRun> exited(int code, std::string out, std::string err = {}) {
  // A wait status holds the exit code in its second byte, hence the shift: code 3 becomes 768. The
  // failure text is spelled out here because a ToolRun does not derive it from the status.
  return ToolRun{.out = std::move(out),
                 .err = std::move(err),
                 .status = code << 8,
                 .failure = Error::other("vorn exited with status " + std::to_string(code))};
}

// Records every command line it is asked to run and answers with a fixed result.
class RecordingRunner final : public CliRunner {
 public:
  explicit RecordingRunner(Result<ToolRun> answer = printed("")) : answer_(std::move(answer)) {}

  // The interface makes run const and allows calls from several threads, so the record is mutable
  // and guarded by the mutex.
  Result<ToolRun> run(std::span<const std::string_view> args,
                      std::optional<std::string_view> input) const override {
    std::lock_guard lock(mutex_);
    // The arguments and the input are views that are valid only during the call. They are copied
    // into strings so that a test can look at them afterwards. An absent input stays nullopt and
    // is not turned into an empty string, since the tests tell the two apart.
    calls_.push_back({Args(args.begin(), args.end()),
                      input ? std::optional<std::string>(*input) : std::nullopt});
    return answer_;
  }

  struct Call {
    Args args;
    std::optional<std::string> input;
  };
  std::vector<Call> calls() const {
    // Returns a copy, so the caller reads it without holding the lock.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<ToolRun> answer_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

TEST(ListEndpoints, RunsTheListCommandWithoutInputAndPassesTheResultOn) {
  RecordingRunner ok(printed(R"({"endpoints":[]})"));
  EXPECT_EQ(list_endpoints(ok), R"({"endpoints":[]})");
  ASSERT_EQ(ok.calls().size(), 1u);
  EXPECT_EQ(ok.calls()[0].args, (Args{"endpoint", "list", "--json", "--show-all"}));
  EXPECT_EQ(ok.calls()[0].input, std::nullopt);

  // The failure is built from parts: the empty output adds no line, standard error loses its final
  // line feed, and how the run ended comes last.
  RecordingRunner broken(exited(2, "", "no network\n"));
  EXPECT_EQ(list_endpoints(broken), fail(Error::other("no network\nvorn exited with status 2")));
  // Here the runner itself gives an error instead of a ToolRun, as for a tool that did not start.
  // Its kind and message must come through untouched.
  RecordingRunner absent(fail(Error::not_found("cannot start vorn: No such file or directory")));
  EXPECT_EQ(list_endpoints(absent),
            fail(Error::not_found("cannot start vorn: No such file or directory")));
}

TEST(DigestSnapshot, BuildsTheCommandLine) {
  struct Case {
    bool want_json;
    std::optional<std::uint64_t> after;
    Args want;
  };
  // An `after` of 0 is a real position and must still be passed, unlike nullopt, which drops the
  // option. The largest 64-bit value guards against a detour through a signed or narrower type.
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
    RecordingRunner runner(printed("[]"));
    EXPECT_EQ(digest_snapshot(runner, "ops", c.want_json, c.after), "[]");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].args, c.want);
    EXPECT_EQ(runner.calls()[0].input, std::nullopt);
  }
}

TEST(DigestSnapshot, PassesTheErrorOnUnchanged) {
  RecordingRunner runner(exited(1, "", "unknown endpoint\n"));
  EXPECT_EQ(digest_snapshot(runner, "ops", true, std::nullopt),
            fail(Error::other("unknown endpoint\nvorn exited with status 1")));
}

TEST(DigestSnapshot, RefusesAnEndpointThatReadsAsAnOption) {
  // A lone "-" is refused too: the check is on the first character, not on a known option name.
  for (std::string_view name : {"--follow", "-x", "-"}) {
    RecordingRunner runner(printed("[]"));
    auto got = digest_snapshot(runner, name, true, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid endpoint name: " + std::string(name));
    // The refusal has to come before the runner is called, so nothing may have been recorded.
    EXPECT_TRUE(runner.calls().empty());
  }
  // A dash later in the name is an ordinary character.
  RecordingRunner runner(printed("[]"));
  EXPECT_TRUE(digest_snapshot(runner, "a--follow", true, std::nullopt));
}

TEST(SendArgs, IsTheSevenElementSendVector) {
  // Quotes and spaces stay as they are, because each element is one argument and no shell splits
  // or unquotes it.
  const std::string payload = R"({"text": "a \"quoted\" value", "n": 1})";
  const auto args = send_args("bob", "mobile-gw", payload);
  EXPECT_EQ(Args(args.begin(), args.end()),
            (Args{"send", "bob", "--from", "mobile-gw", "--user-msg", "--json-payload", payload}));
  EXPECT_EQ(args[6].data(), payload.data());  // borrowed, not copied
}

TEST(SendMessage, RunsTheSendWithTheBodyAsInput) {
  RecordingRunner runner(printed("SENT:bob\n"));
  EXPECT_EQ(send_message(runner, "bob", "gw", "{}", "hello\nworld"), SendOutcome{Kind::Sent});
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args,
            (Args{"send", "bob", "--from", "gw", "--user-msg", "--json-payload", "{}"}));
  // The body travels as input only, with its line break intact. It does not appear among the
  // arguments checked above.
  EXPECT_EQ(runner.calls()[0].input, "hello\nworld");
}

TEST(SendMessage, ClassifiesTheFirstLineOfOutputOrError) {
  struct Case {
    Result<ToolRun> answer;
    SendOutcome want;
  };
  // Only the first line decides. "DEFERRED\nNO_PERCH:bob" is Deferred, and an empty first line
  // gives other("") even when a result line follows. A carriage return before the line feed does
  // not spoil the match. A failed run is still classified by what it printed, so exit status 3
  // with "QUEUED:bob" counts as Queued, and so does a timed-out run that had printed "SENT:bob"
  // count as Sent.
  const Case cases[] = {
      {printed("QUEUED:bob\n"), {Kind::Queued}},
      {printed("SENT(WAN):bob@n2\r\nmore\n"), {Kind::SentWan}},
      {printed("DEFERRED\nNO_PERCH:bob\n"), {Kind::Deferred}},
      {printed("SENT:bob"), {Kind::Sent}},
      {printed("\nSENT:bob\n"), SendOutcome::other("")},
      {printed(""), SendOutcome::other("")},
      {printed("what?\nSENT:bob"), SendOutcome::other("what?")},
      // A refusal: the result line on standard output, or only on standard error.
      {exited(1, "NO_PERCH:bob\n", "no such endpoint\n"), {Kind::NoPerch}},
      {exited(1, "", "NO_PERCH:bob\nno such endpoint\n"), {Kind::NoPerch}},
      {exited(3, "QUEUED:bob\n"), {Kind::Queued}},
      // Nothing printed at all: how it ended is the line.
      {exited(4, ""), SendOutcome::other("vorn exited with status 4")},
      // A standard error that merely mentions a keyword later is not a result line.
      {exited(1, "", "refused: NO_PERCH\n"), SendOutcome::other("refused: NO_PERCH")},
      {ToolRun{.out = "SENT:bob\n",
               .status = 15,
               .failure = Error{ErrorKind::timed_out, "vorn timed out after 10 ms"}},
       {Kind::Sent}},
      {fail(Error::other("cannot start vorn: No such file or directory")),
       SendOutcome::other("cannot start vorn: No such file or directory")},
      {fail(Error::too_large("vorn wrote more than 10 bytes on standard output\nSENT:x")),
       SendOutcome::other("vorn wrote more than 10 bytes on standard output")},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(c.answer);
    EXPECT_EQ(send_message(runner, "bob", "gw", "{}", "hi"), c.want)
        << (c.answer ? c.answer->out + "|" + c.answer->err : c.answer.error().message);
  }
}

TEST(OutputOf, GivesTheOutputOrTheFailureWithWhatTheToolSaid) {
  // A successful output is passed on whole, including its final line feed.
  EXPECT_EQ(output_of(printed("[]\n")), "[]\n");
  // Of a failed run's output only "partial" is kept and "rest" is dropped. The line ending and the
  // blank line after "broken pipe" must go as well, or the parts would not sit one per line.
  EXPECT_EQ(output_of(exited(2, "partial\nrest\n", "broken pipe\r\n\n")),
            fail(Error::other("partial\nbroken pipe\nvorn exited with status 2")));
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is ef bf bd, so
  // the error text stays valid.
  EXPECT_EQ(output_of(exited(2, "", "bad \xff\n")),
            fail(Error::other("bad \xef\xbf\xbd\nvorn exited with status 2")));
  // With both streams empty only the failure's message remains, without blank lines before it, and
  // the kind stays timed_out.
  const auto timed_out =
      output_of(ToolRun{.status = 9, .failure = Error{ErrorKind::timed_out, "vorn timed out"}});
  EXPECT_EQ(timed_out, fail(Error{ErrorKind::timed_out, "vorn timed out"}));
}

TEST(SendMessage, RefusesATargetThatReadsAsAnOption) {
  RecordingRunner runner(printed("SENT:x\n"));
  // The runner would answer "SENT:x", so a target that slipped through would show up as a success.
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
  // The match is exact about position and case: an indented or lower-case "bound:" line does not
  // count, and "xtoken=" is not a word that begins with "token=". A no-break space separates words
  // just as a tab does. An empty token is a value, distinct from nullopt.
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
