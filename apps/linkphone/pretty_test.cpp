/*
 * Checks pretty() from the outside: one table pairs a response with the exact text expected, and a
 * single loop compares them. The expected text holds clock times, so the fixture sets the
 * process's time zone before the test body and puts the earlier one back afterwards. The
 * formatters have no tests of their own here and are exercised through the responses that use
 * them.
 */
#include "pretty.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace linkphone {
namespace {

namespace response = link_proto::response;
using link_proto::Direction;
using link_proto::Response;

// Local times are shown in the zone of the machine: the tests pin it to UTC.
class PrettyTest : public ::testing::Test {
 protected:
  // getenv() returns a pointer into the environment, which setenv() may overwrite, so the old
  // value is copied before the change. tzset() then makes the C library read the new zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores the two starting states separately: a TZ that was set, even to an empty string, is
  // set again, and one that was absent is removed.
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at all.
  std::optional<std::string> saved_;
};

// 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t noon_ish = 1700000000000;

TEST_F(PrettyTest, EachResponseReadsAsText) {
  // `name` only labels a failure; `shown` is compared byte for byte, so padding and the final line
  // feed count.
  struct Case {
    std::string name;
    Response response;
    std::string shown;
  };
  // The times follow from 1700000000 seconds: 19675 whole days leave 80000 seconds, which is
  // 22:13:20, so adding 1000 ms shows 22:13:21 and 60000 ms shows 22:14:20. The line feed after
  // the endpoint and digest JSON checks that trailing white space still parses. The rows also
  // cover the fallbacks: an object without "endpoints" is printed as indented JSON, and text that
  // is not JSON as it stands. In the last row the escape bytes must come out as visible \x1b and
  // \x07.
  const Case cases[] = {
      {"paired", response::Paired{"mobile-gw", "0.1.0", std::nullopt},
       "paired with the host's endpoint mobile-gw (host version 0.1.0)\n"},
      {"pong", response::Pong{}, "pong: the host answers\n"},
      {"endpoints as a table",
       response::Endpoints{R"({"endpoints":[{"name":"planner","state":"active"},)"
                           R"({"name":"scout","state":"remote","node":"node-7f3a9c"},)"
                           R"({"name":"nightly-batch","state":"suspended"}]})"
                           "\n"},
       "NAME           STATE      NODE\n"
       "planner        active\n"
       "scout          remote     node-7f3a9c\n"
       "nightly-batch  suspended\n"},
      {"no endpoints", response::Endpoints{R"({"endpoints":[]})"}, "no endpoints\n"},
      {"endpoints of an unknown shape as data", response::Endpoints{R"({"count":2,"names":"a"})"},
       "{\n  \"count\": 2,\n  \"names\": \"a\"\n}\n"},
      {"endpoints that are not JSON", response::Endpoints{"planner active"}, "planner active\n"},
      {"a success", response::SendResult{"queued", true},
       "queued: accepted; the endpoint is busy and gets it when it is free\n"},
      {"no perch", response::SendResult{"no-perch", false},
       "no-perch: not sent: the network has no endpoint of that name\n"},
      {"an unrecognised answer", response::SendResult{"error: cannot start vorn", false},
       "not sent: cannot start vorn\n"},
      {"digest entries one a line with the payload as data",
       response::Digest{R"({"endpoint":"planner","cursor":2,"entries":[)"
                        R"({"seq":1,"ts_ms":1700000000000,"from":"planner","text":"online",)"
                        R"("json":"{}"},)"
                        R"({"seq":2,"ts_ms":1700000060000,"from":"me","text":"status?",)"
                        R"("json":"{\"msg-id\":\"m-1\"}"}]})"
                        "\n"},
       "#1  2023-11-14 22:13:20  planner: online\n"
       "#2  2023-11-14 22:14:20  me: status?  json={\"msg-id\":\"m-1\"}\n"},
      {"an empty digest", response::Digest{R"({"endpoint":"p","cursor":0,"entries":[]})"},
       "no entries\n"},
      {"a delta",
       response::DigestDelta{R"({"seq":7,"ts_ms":1700000000000,"from":"planner","text":"a\nb"})"},
       "#7  2023-11-14 22:13:20  planner: a\n    b\n"},
      {"history in and out",
       response::History{{{"m-1", noon_ish, Direction::In, "bob", "hello", R"({"msg-id":"m-1"})"},
                          {std::nullopt, noon_ish + 1000, Direction::Out, "me", "hi", "{}"}}},
       "2023-11-14 22:13:20  in   bob: hello  {\"msg-id\":\"m-1\"}\n"
       "2023-11-14 22:13:21  out  me: hi\n"},
      {"no history", response::History{}, "no history\n"},
      {"drained messages with sender and time",
       response::Drained{
           {{"m-2", noon_ish, "planner", "msg", "hello phone", std::nullopt},
            {std::nullopt, noon_ish, "dave", "alert", "disk full", R"({"level":3})"}}},
       "2023-11-14 22:13:20  planner: hello phone\n"
       "2023-11-14 22:13:20  dave [alert]: disk full  {\"level\":3}\n"},
      {"nothing drained", response::Drained{}, "no messages waiting\n"},
      {"an error", response::Error{"unauthorized"}, "error: unauthorized\n"},
      {"text from outside cannot drive the terminal",
       response::Drained{{{std::nullopt, noon_ish, "eve\x1b[2J", "msg", "\x1b]0;owned\x07", {}}}},
       "2023-11-14 22:13:20  eve\\x1b[2J: \\x1b]0;owned\\x07\n"},
  };
  for (const auto& c : cases) {
    // The trace adds the case's name to a failure, since every case fails on the same line.
    // EXPECT_EQ lets the later cases run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty(c.response), c.shown);
  }
}

}  // namespace
}  // namespace linkphone
