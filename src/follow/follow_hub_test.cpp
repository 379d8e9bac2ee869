#include "follow/follow_hub.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "base/test_dir.hpp"
#include "follow/test_support.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;
using namespace follow_test;
using broadcast::Closed;
using broadcast::Lagged;
using broadcast::Line;
using broadcast::Received;

std::string describe(const Received& item) {
  if (const auto* line = std::get_if<Line>(&item)) return text_of(*line);
  if (const auto* lagged = std::get_if<Lagged>(&item))
    return "missed " + std::to_string(lagged->missed);
  return "end";
}

// Takes items until the end (or `limit` items), each within a few seconds; "timeout" marks a
// wait that lasted longer.
asio::awaitable<void> take_until_end(broadcast::Receiver& rx, std::vector<std::string>& seen,
                                     int limit = 1000) {
  for (int i = 0; i < limit; ++i) {
    auto item = co_await receive_within(rx, 5s);
    seen.push_back(item ? describe(*item) : "timeout");
    if (!item || std::holds_alternative<Closed>(*item)) co_return;
  }
}

// The next line of `rx`, skipping missed-line notices; empty at the end or after a long wait.
asio::awaitable<std::string> next_line(broadcast::Receiver& rx) {
  for (int i = 0; i < 10; ++i) {
    auto item = co_await receive_within(rx, 5s);
    if (!item || std::holds_alternative<Closed>(*item)) co_return "";
    if (const auto* line = std::get_if<Line>(&*item)) co_return text_of(*line);
  }
  co_return "";
}

// The pid and the counter of a line {"pid":P,"n":N} printed by the follow scripts.
struct Stamp {
  int pid = -1;
  int n = -1;
};

Stamp stamp_of(const std::string& line) {
  Stamp s;
  if (std::sscanf(line.c_str(), "{\"pid\":%d,\"n\":%d}", &s.pid, &s.n) != 2) return {};
  return s;
}

bool gone(int pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Waits, polling, until `pid` has ended and been reaped; false after a few seconds.
asio::awaitable<bool> eventually_gone(int pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if (gone(pid)) co_return true;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Stand-ins for the follow tool, written into a scratch directory. Each records its argument
// vector in "args-PID" before printing anything.
class Scripts {
 public:
  Scripts() {
    // Prints a few lines, blank and white-space-only ones between, the last without a line feed.
    lines_ = write("lines", R"(printf '{"n":1}\n\n  \n{"n":2}\r\n\t\n  {"n":3}  \n{"n":4}')");
    // Prints {"pid":P,"n":N} every 20 ms for a minute at most.
    forever_ = write("forever", R"(i=0
while [ $i -lt 3000 ]; do
  echo "{\"pid\":$$,\"n\":$i}"
  i=$((i+1))
  sleep 0.02
done)");
    // Like forever, but ignores SIGTERM and SIGPIPE, so only SIGKILL ends it.
    stubborn_ = write("stubborn", R"(trap '' TERM PIPE
i=0
while [ $i -lt 3000 ]; do
  echo "{\"pid\":$$,\"n\":$i}"
  i=$((i+1))
  sleep 0.02
done)");
    // Waits for the file "go", then prints {"n":0} to {"n":199} at once and exits.
    gated_ = write("gated", R"(i=0
while [ ! -e ')" + dir_.path().string() +
                                R"(/go' ] && [ $i -lt 1000 ]; do
  sleep 0.01
  i=$((i+1))
done
i=0
while [ $i -lt 200 ]; do
  echo "{\"n\":$i}"
  i=$((i+1))
done)");
    // Prints {"pid":P,"n":0} once, then says nothing for a minute.
    quiet_ = write("quiet", R"(echo "{\"pid\":$$,\"n\":0}"
exec sleep 60)");
    not_executable_ = dir_.path() / "not-executable";
    EXPECT_TRUE(files::replace_file(not_executable_, "#!/bin/sh\necho x\n").has_value());
  }

  const fs::path& dir() const { return dir_.path(); }
  std::string lines() const { return lines_; }
  std::string forever() const { return forever_; }
  std::string stubborn() const { return stubborn_; }
  std::string gated() const { return gated_; }
  std::string quiet() const { return quiet_; }
  std::string not_executable() const { return not_executable_; }
  std::string missing() const { return dir_.path() / "no-such-tool"; }
  void open_gate() const { EXPECT_TRUE(files::touch(dir_.path() / "go").has_value()); }

  // The argument vectors recorded so far, one per started child, "$0" first.
  std::vector<std::vector<std::string>> started() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (!entry.path().filename().string().starts_with("args-")) continue;
      auto text = files::read_file(entry.path());
      if (!text) continue;
      std::vector<std::string> args;
      files::for_each_line(*text, [&](std::string_view l) { args.emplace_back(l); });
      runs.push_back(args);
    }
    return runs;
  }

  // A stand-in made for one test: `body` after the line that records the arguments.
  std::string script(const std::string& name, const std::string& body) { return write(name, body); }

  std::vector<std::string> args_of(int pid) const {
    auto text = files::read_file(dir_.path() / ("args-" + std::to_string(pid)));
    std::vector<std::string> args;
    if (text) files::for_each_line(*text, [&](std::string_view l) { args.emplace_back(l); });
    return args;
  }

 private:
  std::string write(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    const std::string record =
        "printf '%s\\n' \"$0\" \"$@\" > '" + dir_.path().string() + "/args-'$$\n";
    EXPECT_TRUE(files::replace_file(path, "#!/bin/sh\n" + record + body + "\n").has_value());
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  files::TestDir dir_;
  std::string lines_, forever_, stubborn_, gated_, quiet_;
  fs::path not_executable_;
};

// --- pump ---

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  int read = -1;
  int write = -1;
};

class Pump : public ::testing::Test {
 protected:
  // A write into a pipe whose reader has gone must fail as a value, not end the test program.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

struct PumpCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;  // what each receiver gets before the end
  friend void PrintTo(const PumpCase& c, std::ostream* os) { *os << c.name; }
};

const std::string not_utf8_line = R"({"error":"digest --follow: a line that is not UTF-8"})";

const std::vector<PumpCase>& pump_cases() {
  static const std::vector<PumpCase> cases = {
      {"two_json_lines_around_an_empty_one",
       "{\"a\":1}\n\n{\"b\":2}\n",
       {"{\"a\":1}", "{\"b\":2}"}},
      {"empty_input", "", {}},
      {"crlf_removed", "a\r\nb\r\n", {"a", "b"}},
      {"only_one_cr_removed", "a\r\r\n", {"a\r"}},
      {"cr_inside_kept", "a\rb\n", {"a\rb"}},
      {"last_line_without_lf", "a\nb", {"a", "b"}},
      {"last_line_cr_without_lf_kept", "a\nb\r", {"a", "b\r"}},
      {"spaces_around_kept", "  {\"a\":1} \t\n", {"  {\"a\":1} \t"}},
      {"ascii_white_space_lines_skipped", " \n\t\n\r\n\v\f\n \t \r\nx\n", {"x"}},
      {"unicode_white_space_lines_skipped",
       "\u00a0\n\u3000\u2028\n\u0085\u2003\u205f\n\u1680\u202f\u2029\nx\n",
       {"x"}},
      {"zero_width_space_is_not_white_space", "\u200b\n", {"\u200b"}},
      {"non_ascii_text_passes",
       "{\"t\":\"h\u00e9\u4e16\U0001f600\"}\n",
       {"{\"t\":\"h\u00e9\u4e16\U0001f600\"}"}},
      {"invalid_utf8_ends_the_pump", "a\n\xff\nb\n", {"a", not_utf8_line}},
      {"overlong_utf8_ends_the_pump", "a\n\xc0\xafx\nb\n", {"a", not_utf8_line}},
      {"cut_utf8_at_the_end_ends_the_pump", "a\n\xe2\x82", {"a", not_utf8_line}},
      {"nul_is_a_character", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  return cases;
}

class PumpLines : public Pump, public ::testing::WithParamInterface<PumpCase> {};

asio::awaitable<void> pump_from(int fd, broadcast::Sender sender) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, fd);
  co_await FollowHub::pump(reader, sender);
}

// Two receivers of one channel each get every non-blank line in order, then the end once the
// pump has returned and the sender is released.
TEST_P(PumpLines, SendsEachLineToEveryReceiver) {
  const auto& c = GetParam();
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  ASSERT_EQ(::write(pipe.write, c.input.data(), c.input.size()), ssize_t(c.input.size()));
  ::close(pipe.write);
  auto [tx, first] = broadcast::channel(FollowHub::capacity);
  auto second = tx.subscribe();
  asio::io_context context;
  spawn_bounded(context.get_executor(), pump_from(pipe.read, std::move(tx)));
  run(context);

  for (auto* rx : {&first, &second}) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i <= c.lines.size(); ++i) {
      auto item = rx->try_receive();
      seen.push_back(item ? describe(*item) : "wait");
    }
    auto expected = c.lines;
    expected.push_back("end");
    EXPECT_EQ(seen, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(FollowHub, PumpLines, ::testing::ValuesIn(pump_cases()),
                         [](const auto& info) { return info.param.name; });

asio::awaitable<void> write_and_close(int fd, std::string data, error_code& result) {
  asio::posix::stream_descriptor writer(co_await asio::this_coro::executor, fd);
  auto [ec, n] =
      co_await asio::async_write(writer, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  result = ec;
}

asio::awaitable<void> pump_and_collect(int fd, broadcast::Sender sender, broadcast::Receiver& rx,
                                       std::vector<std::string>& seen) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, fd);
  co_await FollowHub::pump(reader, sender);
  sender = broadcast::Sender();
  co_await take_until_end(rx, seen);
}

const std::string too_long_line =
    R"({"error":"digest --follow: a line too long for a frame of 1048576 bytes"})";

struct LongLineCase {
  std::string name;
  std::string line;
  std::string ending;  // what follows the line
  bool delivered;      // else the follow ends with the error line
  friend void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }
};

class PumpLongLines : public Pump, public ::testing::WithParamInterface<LongLineCase> {};

// A line a frame can carry arrives whole, however long; a longer one, or one that escaping makes
// too long, ends the follow with an error line.
TEST_P(PumpLongLines, ArriveWholeOrEndTheFollow) {
  const auto& c = GetParam();
  Pipe pipe;
  auto [tx, rx] = broadcast::channel(FollowHub::capacity);
  std::vector<std::string> seen;
  error_code written;
  asio::io_context context;
  spawn_bounded(context.get_executor(),
                write_and_close(pipe.write, "a\n" + c.line + c.ending + "b\n", written));
  spawn_bounded(context.get_executor(), pump_and_collect(pipe.read, std::move(tx), rx, seen));
  run(context);
  const std::vector<std::string> want = c.delivered
                                            ? std::vector<std::string>{"a", c.line, "b", "end"}
                                            : std::vector<std::string>{"a", too_long_line, "end"};
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(seen[i] == want[i]) << "item " << i << " of " << seen[i].size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    FollowHub, PumpLongLines,
    ::testing::Values(
        LongLineCase{"longest", std::string(broadcast::longest_line(), 'x'), "\n", true},
        LongLineCase{"longest_with_crlf", std::string(broadcast::longest_line(), 'x'), "\r\n",
                     true},
        LongLineCase{"one_byte_more", std::string(broadcast::longest_line() + 1, 'x'), "\n", false},
        LongLineCase{"three_mebibytes", std::string(3 << 20, 'x'), "\n", false},
        LongLineCase{"escaped_past_the_limit", std::string(broadcast::longest_line() / 2 + 1, '"'),
                     "\n", false}),
    [](const auto& info) { return info.param.name; });

asio::awaitable<void> pump_counting(int fd, broadcast::Sender sender, std::uint64_t& sent) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, fd);
  sent = co_await FollowHub::pump(reader, sender);
}

// A child that prints without a line feed is not read past a frame's worth: the pump stops while
// the writer still has megabytes to give, and closing the pipe then fails the writer.
TEST_F(Pump, ALineWithoutEndIsNotReadPastAFrame) {
  Pipe pipe;
  auto [tx, rx] = broadcast::channel(FollowHub::capacity);
  error_code written;
  std::uint64_t sent = 0;
  asio::io_context context;
  spawn_bounded(context.get_executor(),
                write_and_close(pipe.write, std::string(8 << 20, 'x'), written));
  spawn_bounded(context.get_executor(), pump_counting(pipe.read, std::move(tx), sent));
  run(context);
  EXPECT_EQ(written, asio::error::broken_pipe);
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(describe(*rx.try_receive()), too_long_line);
}

// Without a receiver the first non-blank line ends the pump, though its input is still open
// (the test keeps the writing end until the pump has returned).
TEST_F(Pump, FirstLineWithoutReceiverEndsThePump) {
  Pipe pipe;
  const std::string input = "\n  \n{\"a\":1}\n{\"b\":2}\n";
  ASSERT_EQ(::write(pipe.write, input.data(), input.size()), ssize_t(input.size()));
  auto [tx, rx] = broadcast::channel(FollowHub::capacity);
  rx = broadcast::Receiver();
  bool returned = false;
  auto pump_then_mark = [&](int fd, broadcast::Sender sender) -> asio::awaitable<void> {
    co_await pump_from(fd, std::move(sender));
    returned = true;
  };
  asio::io_context context;
  spawn_bounded(context.get_executor(), pump_then_mark(pipe.read, std::move(tx)), 5s);
  run(context);
  EXPECT_TRUE(returned) << "the pump is still reading an input that has not ended";
  ::close(pipe.write);
}

// Blank lines are not sends: without a receiver the pump reads them all, so a writer of a
// megabyte of them, more than a pipe holds, finishes without error.
TEST_F(Pump, BlankLinesWithoutReceiverAreReadToTheEnd) {
  Pipe pipe;
  std::string blanks;
  while (blanks.size() < (1 << 20))
    blanks += " \n\t\n\r\n\n\u3000\n";
  auto [tx, rx] = broadcast::channel(FollowHub::capacity);
  rx = broadcast::Receiver();
  error_code written = asio::error::interrupted;
  asio::io_context context;
  spawn_bounded(context.get_executor(), write_and_close(pipe.write, blanks, written));
  spawn_bounded(context.get_executor(), pump_from(pipe.read, std::move(tx)));
  run(context);
  EXPECT_FALSE(written) << written.message();
}

// --- the hub with child processes ---

struct HubCase {
  std::string name;
  std::function<std::string(Scripts&)> program;
  std::string endpoint;
  std::vector<std::string> items;  // what a subscriber gets, "end" last
  bool child_started;
  friend void PrintTo(const HubCase& c, std::ostream* os) { *os << c.name; }
};

// A program for the table: a stand-in written for the case.
std::function<std::string(Scripts&)> script(std::string name, std::string body) {
  return [name, body](Scripts& scripts) { return scripts.script(name, body); };
}

const std::vector<HubCase>& hub_cases() {
  static const std::vector<HubCase> cases = {
      {"child_lines_then_end",
       &Scripts::lines,
       "alice",
       {"{\"n\":1}", "{\"n\":2}", "  {\"n\":3}  ", "{\"n\":4}", "end"},
       true},
      {"missing_program",
       &Scripts::missing,
       "alice",
       {"{\"error\":\"spawn digest --follow: No such file or directory\"}", "end"},
       false},
      {"program_not_executable",
       &Scripts::not_executable,
       "alice",
       {"{\"error\":\"spawn digest --follow: Permission denied\"}", "end"},
       false},
      {"endpoint_read_as_an_option",
       &Scripts::forever,
       "--help",
       {"{\"error\":\"invalid endpoint name: --help\"}", "end"},
       false},
      {"endpoint_read_as_an_option_escaped",
       &Scripts::forever,
       "-\"q\\\n",
       {"{\"error\":\"invalid endpoint name: -\\\"q\\\\\\n\"}", "end"},
       false},
      {"endpoint_with_a_nul_byte",
       &Scripts::forever,
       std::string("a\0b", 3),
       {R"({"error":"invalid endpoint name: a\u0000b"})", "end"},
       false},
      {"child_fails_before_its_first_line",
       script("fails", "echo '  no endpoint named alice ' >&2; echo second >&2; exit 3"),
       "alice",
       {R"({"error":"digest --follow exited with status 3: no endpoint named alice"})", "end"},
       true},
      {"child_fails_silently_before_its_first_line",
       script("fails-silently", "exit 4"),
       "alice",
       {R"({"error":"digest --follow exited with status 4"})", "end"},
       true},
      {"child_killed_before_its_first_line",
       script("killed", "kill -9 $$"),
       "alice",
       {R"x({"error":"digest --follow killed by signal 9 (Killed)"})x", "end"},
       true},
      {"child_ends_cleanly_without_a_line", script("quits", "exit 0"), "alice", {"end"}, true},
      {"child_fails_after_a_line",
       script("fails-later", "echo '{\"n\":1}'; echo oops >&2; exit 2"),
       "alice",
       {"{\"n\":1}", "end"},
       true},
      {"much_error_output_does_not_block_the_child",
       script("noisy", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo '{\"n\":1}'"),
       "alice",
       {"{\"n\":1}", "end"},
       true},
      {"line_too_long_for_a_frame",
       script("long-line",
              "echo '{\"n\":1}'; head -c 2000000 /dev/zero | tr '\\0' x; echo; "
              "echo '{\"n\":2}'; exec sleep 60"),
       "alice",
       {"{\"n\":1}", too_long_line, "end"},
       true},
  };
  return cases;
}

class HubFollow : public ::testing::TestWithParam<HubCase> {};

asio::awaitable<void> subscribe_and_take(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                         std::vector<std::string>& seen) {
  auto rx = co_await hub->subscribe(endpoint);
  co_await take_until_end(rx, seen);
}

// A subscriber gets what the follow produced, then the end; the entry is gone by then, so a
// second subscribe makes a fresh attempt and gets the same.
TEST_P(HubFollow, SubscriberGetsTheFollowThenTheEnd) {
  const auto& c = GetParam();
  Scripts scripts;
  auto hub = FollowHub::create(c.program(scripts));
  asio::io_context context;
  std::vector<std::string> first, second;
  spawn_bounded(context.get_executor(), subscribe_and_take(hub, c.endpoint, first));
  run(context);
  context.restart();
  spawn_bounded(context.get_executor(), subscribe_and_take(hub, c.endpoint, second));
  run(context);
  EXPECT_EQ(first, c.items);
  EXPECT_EQ(second, c.items);
  EXPECT_EQ(scripts.started().size(), c.child_started ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(FollowHub, HubFollow, ::testing::ValuesIn(hub_cases()),
                         [](const auto& info) { return info.param.name; });

struct TwoEndpoints {
  std::string alice, bob;
};

asio::awaitable<void> follow_two(std::shared_ptr<FollowHub> hub, TwoEndpoints& first_lines) {
  auto alice = co_await hub->subscribe("alice");
  auto bob = co_await hub->subscribe("bob");
  first_lines.alice = co_await next_line(alice);
  first_lines.bob = co_await next_line(bob);
  co_await hub->shutdown();
}

TEST(FollowHub, EachEndpointRunsItsOwnChildWithItsName) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  TwoEndpoints lines;
  spawn_bounded(context.get_executor(), follow_two(hub, lines));
  run(context);
  const auto alice = stamp_of(lines.alice), bob = stamp_of(lines.bob);
  ASSERT_GT(alice.pid, 0) << lines.alice;
  ASSERT_GT(bob.pid, 0) << lines.bob;
  EXPECT_NE(alice.pid, bob.pid);
  const auto args = [&](const char* endpoint) {
    return std::vector<std::string>{scripts.forever(), "endpoint", "digest",
                                    endpoint,          "--follow", "--json"};
  };
  EXPECT_EQ(scripts.args_of(alice.pid), args("alice"));
  EXPECT_EQ(scripts.args_of(bob.pid), args("bob"));
  EXPECT_EQ(scripts.started().size(), 2u);
}

struct Sharing {
  Stamp first_of_a, first_of_b, a_at_b, second_of_b;
};

asio::awaitable<void> share_one_child(std::shared_ptr<FollowHub> hub, Sharing& s) {
  auto a = co_await hub->subscribe("alice");
  s.first_of_a = stamp_of(co_await next_line(a));
  auto b = co_await hub->subscribe("alice");
  s.first_of_b = stamp_of(co_await next_line(b));
  // a goes on with the same lines: it reaches b's first one.
  for (int i = 0; i < 300; ++i) {
    s.a_at_b = stamp_of(co_await next_line(a));
    if (s.a_at_b.n < 0 || s.a_at_b.n >= s.first_of_b.n) break;
  }
  s.second_of_b = stamp_of(co_await next_line(b));
  co_await hub->shutdown();
}

TEST(FollowHub, SecondSubscriberSharesTheChildAndSeesOnlyLaterLines) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Sharing s;
  spawn_bounded(context.get_executor(), share_one_child(hub, s));
  run(context);
  ASSERT_GT(s.first_of_a.pid, 0);
  EXPECT_EQ(s.first_of_b.pid, s.first_of_a.pid);
  EXPECT_GT(s.first_of_b.n, s.first_of_a.n);  // the line a took came before b subscribed
  EXPECT_EQ(s.a_at_b.n, s.first_of_b.n);
  EXPECT_EQ(s.second_of_b.n, s.first_of_b.n + 1);
  EXPECT_EQ(scripts.started().size(), 1u);
}

struct Left {
  int pid = -1;
  bool stopped = false;
  int next_pid = -1;
};

asio::awaitable<void> leave_then_return(std::shared_ptr<FollowHub> hub, Left& left) {
  {
    auto rx = co_await hub->subscribe("alice");
    left.pid = stamp_of(co_await next_line(rx)).pid;
  }
  // Nobody listens now: the follow ends and its child is stopped and reaped, though the child
  // prints nothing more.
  left.stopped = co_await eventually_gone(left.pid);
  auto rx = co_await hub->subscribe("alice");
  left.next_pid = stamp_of(co_await next_line(rx)).pid;
  co_await hub->shutdown();
}

TEST(FollowHub, FollowWhoseSubscribersLeftStopsItsChildAtOnce) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.quiet());
  asio::io_context context;
  Left left;
  spawn_bounded(context.get_executor(), leave_then_return(hub, left));
  run(context);
  ASSERT_GT(left.pid, 0);
  EXPECT_TRUE(left.stopped);
  EXPECT_GT(left.next_pid, 0);
  EXPECT_NE(left.next_pid, left.pid);
  EXPECT_EQ(scripts.started().size(), 2u);
}

asio::awaitable<void> rejoin_as_the_last_leaves(std::shared_ptr<FollowHub> hub, Left& left) {
  {
    auto rx = co_await hub->subscribe("alice");
    left.pid = stamp_of(co_await next_line(rx)).pid;
  }
  // Joined before the follow task has noticed that its last subscriber left.
  auto rx = co_await hub->subscribe("alice");
  left.next_pid = stamp_of(co_await next_line(rx)).pid;
  left.stopped = gone(left.pid);
  co_await hub->shutdown();
}

TEST(FollowHub, ASubscriberWhoJoinsAsTheLastLeavesKeepsTheFollow) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Left left;
  spawn_bounded(context.get_executor(), rejoin_as_the_last_leaves(hub, left));
  run(context);
  ASSERT_GT(left.pid, 0);
  EXPECT_EQ(left.next_pid, left.pid);
  EXPECT_FALSE(left.stopped);
  EXPECT_EQ(scripts.started().size(), 1u);
}

struct Limited {
  std::vector<std::string> refused;  // what a follow beyond the limit got
  int alice_pid = -1, alice_again_pid = -1;
  bool bob_stopped = false;
  int carol_pid = -1;
};

asio::awaitable<void> follow_up_to_the_limit(std::shared_ptr<FollowHub> hub, Limited& l) {
  auto alice = co_await hub->subscribe("alice");
  l.alice_pid = stamp_of(co_await next_line(alice)).pid;
  int bob_pid = -1;
  {
    auto bob = co_await hub->subscribe("bob");
    bob_pid = stamp_of(co_await next_line(bob)).pid;
    auto carol = co_await hub->subscribe("carol");
    co_await take_until_end(carol, l.refused);
    // A followed endpoint can still be joined.
    auto alice_again = co_await hub->subscribe("alice");
    l.alice_again_pid = stamp_of(co_await next_line(alice_again)).pid;
  }
  // Once bob's follow has ended there is room again (its task counts until just after the child
  // has been reaped).
  l.bob_stopped = co_await eventually_gone(bob_pid);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 100 && l.carol_pid < 0; ++i) {
    auto carol = co_await hub->subscribe("carol");
    l.carol_pid = stamp_of(co_await next_line(carol)).pid;
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await hub->shutdown();
}

TEST(FollowHub, FollowsBeyondTheLimitGetAnErrorLine) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever(), 2);
  asio::io_context context;
  Limited l;
  spawn_bounded(context.get_executor(), follow_up_to_the_limit(hub, l), 20s);
  run(context);
  EXPECT_EQ(l.refused,
            (std::vector<std::string>{R"({"error":"follow refused: this host follows at most 2 )"
                                      R"(endpoint(s) at once"})",
                                      "end"}));
  ASSERT_GT(l.alice_pid, 0);
  EXPECT_EQ(l.alice_again_pid, l.alice_pid);
  EXPECT_TRUE(l.bob_stopped);
  EXPECT_GT(l.carol_pid, 0);
  EXPECT_EQ(scripts.started().size(), 3u);
}

struct Replaced {
  int old_pid = -1;
  int new_pid = -1;
  bool old_gone_after = false;
};

// A child that ignores SIGTERM takes its whole grace period to be stopped; meanwhile a new
// subscriber gets a fresh follow at once instead of joining the dying channel.
asio::awaitable<void> return_while_old_child_stops(std::shared_ptr<FollowHub> hub, Replaced& r) {
  {
    auto rx = co_await hub->subscribe("alice");
    r.old_pid = stamp_of(co_await next_line(rx)).pid;
  }
  // The child's next line finds nobody: the follow ends and its child is asked to stop.
  asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
  co_await pause.async_wait(asio::use_awaitable);
  auto rx = co_await hub->subscribe("alice");
  auto first = co_await receive_within(rx, 1s);
  if (first && std::holds_alternative<Line>(*first))
    r.new_pid = stamp_of(text_of(std::get<Line>(*first))).pid;
  co_await hub->shutdown();
  r.old_gone_after = gone(r.old_pid);
}

TEST(FollowHub, ANewSubscriberNeverJoinsAFollowThatIsStopping) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.stubborn());
  asio::io_context context;
  Replaced r;
  spawn_bounded(context.get_executor(), return_while_old_child_stops(hub, r));
  run(context);
  ASSERT_GT(r.old_pid, 0);
  EXPECT_GT(r.new_pid, 0) << "no line within a second of subscribing";
  EXPECT_NE(r.new_pid, r.old_pid);
  EXPECT_TRUE(r.old_gone_after);
}

struct Attached {
  bool sent_to_nobody = true;
  bool sent = false;
  std::vector<std::string> seen;
  std::vector<std::string> replaced_follow;  // lines of the child after attach replaced it
};

asio::awaitable<void> attach_and_detach(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                        Attached& a) {
  auto tx = co_await hub->attach(endpoint);
  a.sent_to_nobody = !tx.send("early");
  auto rx = co_await hub->subscribe(endpoint);
  a.sent = tx.send("{\"from\":\"caller\"}");
  co_await hub->detach(endpoint);
  (void)tx.send("after detach");  // the caller's sender still feeds its receivers
  tx = broadcast::Sender();
  co_await take_until_end(rx, a.seen);
}

class AttachedChannel : public ::testing::TestWithParam<std::string> {};

// A name beginning with "-" starts no child, but a caller-fed channel needs none.
TEST_P(AttachedChannel, IsFedByTheCallerUntilDetached) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_and_detach(hub, GetParam(), a));
  run(context);
  EXPECT_TRUE(a.sent_to_nobody);
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"{\"from\":\"caller\"}", "after detach", "end"}));
  EXPECT_TRUE(scripts.started().empty());
}

INSTANTIATE_TEST_SUITE_P(FollowHub, AttachedChannel, ::testing::Values("carol", "-carol"),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("plain_name")
                                                  : std::string("name_read_as_an_option");
                         });

asio::awaitable<void> attach_over_running_follow(std::shared_ptr<FollowHub> hub, Attached& a) {
  auto followed = co_await hub->subscribe("alice");
  const auto first = stamp_of(co_await next_line(followed));
  auto tx = co_await hub->attach("alice");
  auto fed = co_await hub->subscribe("alice");
  a.sent = tx.send("caller");
  a.seen.push_back(co_await next_line(fed));
  // The replaced channel goes on with the child's lines.
  for (int i = 0; i < 2; ++i) {
    const auto s = stamp_of(co_await next_line(followed));
    a.replaced_follow.push_back(s.pid == first.pid && s.n > first.n ? "child" : "other");
  }
  co_await hub->shutdown();
}

TEST(FollowHub, AttachReplacesTheEntryWhileTheFollowKeepsItsReceivers) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_over_running_follow(hub, a));
  run(context);
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, std::vector<std::string>{"caller"});
  EXPECT_EQ(a.replaced_follow, (std::vector<std::string>{"child", "child"}));
  EXPECT_EQ(scripts.started().size(), 1u);
}

asio::awaitable<void> attach_then_follow_ends(std::shared_ptr<FollowHub> hub,
                                              const Scripts& scripts, Attached& a) {
  auto followed = co_await hub->subscribe("alice");
  auto tx = co_await hub->attach("alice");
  scripts.open_gate();
  co_await take_until_end(followed, a.replaced_follow);
  // The follow has ended; the channel attach installed is still the endpoint's.
  auto rx = co_await hub->subscribe("alice");
  a.sent = tx.send("caller");
  a.seen.push_back(co_await next_line(rx));
  co_await hub->shutdown();
}

TEST(FollowHub, AFollowThatEndsLeavesAChannelAttachedMeanwhile) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.gated());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_then_follow_ends(hub, scripts, a));
  run(context);
  ASSERT_FALSE(a.replaced_follow.empty());
  EXPECT_EQ(a.replaced_follow.back(), "end");
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, std::vector<std::string>{"caller"});
  EXPECT_EQ(scripts.started().size(), 1u) << "the later subscriber started no child";
}

// --- shutdown ---

struct Shutdown {
  std::vector<int> pids;
  std::vector<bool> gone_after;
  std::vector<std::string> tail_alice;  // what alice's receiver saw after shutdown
  std::vector<std::string> late;        // a subscribe after shutdown
};

asio::awaitable<void> shut_down_running(std::shared_ptr<FollowHub> hub, Shutdown& s) {
  auto alice = co_await hub->subscribe("alice");
  auto bob = co_await hub->subscribe("bob");
  s.pids.push_back(stamp_of(co_await next_line(alice)).pid);
  s.pids.push_back(stamp_of(co_await next_line(bob)).pid);
  co_await hub->shutdown();
  for (int pid : s.pids)
    s.gone_after.push_back(pid > 0 && gone(pid));
  std::vector<std::string> seen;
  co_await take_until_end(alice, seen);
  s.tail_alice.push_back(seen.back());
  auto late = co_await hub->subscribe("carol");
  co_await take_until_end(late, s.late);
  co_await hub->shutdown();  // a second call returns as well
}

TEST(FollowHub, ShutdownLeavesNoChildBehind) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Shutdown s;
  spawn_bounded(context.get_executor(), shut_down_running(hub, s));
  run(context);
  ASSERT_EQ(s.pids.size(), 2u);
  EXPECT_EQ(s.gone_after, (std::vector<bool>{true, true}));
  for (int pid : s.pids) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // reaped already
  }
  EXPECT_EQ(s.tail_alice, std::vector<std::string>{"end"});
  EXPECT_EQ(s.late, std::vector<std::string>{"end"});
  EXPECT_EQ(scripts.started().size(), 2u);
}

asio::awaitable<void> shut_down_stubborn(std::shared_ptr<FollowHub> hub, Shutdown& s) {
  auto rx = co_await hub->subscribe("alice");
  s.pids.push_back(stamp_of(co_await next_line(rx)).pid);
  co_await hub->shutdown();
  s.gone_after.push_back(s.pids[0] > 0 && gone(s.pids[0]));
}

// A child that ignores SIGTERM is killed after the grace period.
TEST(FollowHub, ShutdownKillsAChildThatIgnoresTerm) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.stubborn());
  asio::io_context context;
  Shutdown s;
  spawn_bounded(context.get_executor(), shut_down_stubborn(hub, s), 15s);
  run(context);
  ASSERT_EQ(s.pids.size(), 1u);
  EXPECT_GT(s.pids[0], 0);
  EXPECT_EQ(s.gone_after, std::vector<bool>{true});
}

asio::awaitable<void> shut_down_idle(std::shared_ptr<FollowHub> hub, bool& done) {
  co_await hub->shutdown();
  co_await hub->shutdown();
  done = true;
}

TEST(FollowHub, ShutdownWithoutFollowsCompletes) {
  auto hub = FollowHub::create("vorn");
  asio::io_context context;
  bool done = false;
  spawn_bounded(context.get_executor(), shut_down_idle(hub, done));
  run(context);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace linkhost
