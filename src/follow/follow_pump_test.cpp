// The pump: a child's output lines into a broadcast channel, as many as a frame carries.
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
#include "follow/follow_hub.hpp"
#include "follow/follow_hub_test_support.hpp"

namespace linkhost {
namespace {

using namespace follow_test;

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

}  // namespace
}  // namespace linkhost
