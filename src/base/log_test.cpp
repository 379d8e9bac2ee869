#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "testing/log.hpp"

namespace linkhost {
namespace {

TEST(EscapeControls, TextFromOutsideCannotBreakOrColourALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"inbound from=bob spooled to 2 device(s)", "inbound from=bob spooled to 2 device(s)"},
      {"from=bob\ninbound from=eve spooled to 9 device(s)",
       "from=bob\\ninbound from=eve spooled to 9 device(s)"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},  // U+009B, the one-character CSI
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(escape_controls(in), out) << in;
}

TEST(Log, WritesWholeEscapedLinesInOrder) {
  TestLog log;
  log.log()->line("paired device pixel-8");
  log.log()->line("from=bob\ninbound from=eve");
  log.log()->line("");
  EXPECT_EQ(log.take(), "paired device pixel-8\nfrom=bob\\ninbound from=eve\n\n");
  EXPECT_EQ(log.take(), "");
}

// A sink that does not take its lines (a paused terminal) holds up no caller: lines past the
// capacity are counted, and the count is written once the sink takes lines again.
TEST(Log, AStalledSinkHoldsUpNobodyAndDroppedLinesAreCounted) {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::string written;
  {
    Log log(
        [&](std::string_view text) {
          std::unique_lock lock(mu);
          entered = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          written += text;
        },
        false, /*capacity=*/32);
    log.line("first");
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return entered; });
    }
    // The writer is stuck in the sink with "first": these wait in the queue, up to 32 bytes.
    for (int i = 10; i < 20; ++i)
      log.line("line " + std::to_string(i));  // 8 bytes each: four fit
    {
      std::lock_guard lock(mu);
      released = true;
    }
    changed.notify_all();
    log.flush();
    log.line("after");
  }  // the destructor writes what waits
  EXPECT_EQ(written,
            "first\nline 10\nline 11\nline 12\nline 13\n"
            "6 log line(s) dropped: the log's reader was not keeping up\nafter\n");
}

TEST(Log, ALineLongerThanTheCapacityStillGoesWhenTheQueueIsEmpty) {
  std::string written;
  {
    Log log([&](std::string_view text) { written += text; }, false, /*capacity=*/4);
    log.line("a line longer than four bytes");
  }
  EXPECT_EQ(written, "a line longer than four bytes\n");
}

TEST(Log, EveryLogsAKindAtMostOncePerIntervalAndCountsTheRest) {
  TestLog log;
  EXPECT_TRUE(log.log()->every("refusal", std::chrono::hours(1), "refused 1"));
  EXPECT_FALSE(log.log()->every("refusal", std::chrono::hours(1), "refused 2"));
  EXPECT_FALSE(log.log()->every("refusal", std::chrono::hours(1), "refused 3"));
  EXPECT_TRUE(log.log()->every("send", std::chrono::hours(1), "send failed"));
  EXPECT_TRUE(log.log()->every("list", std::chrono::seconds(0), "list failed 1"));
  EXPECT_TRUE(log.log()->every("list", std::chrono::seconds(0), "list failed 2"));
  EXPECT_EQ(log.take(), "refused 1\nsend failed\nlist failed 1\nlist failed 2\n");
  // The interval is up at once for a zero interval: the count of held-back lines comes along.
  EXPECT_TRUE(log.log()->every("refusal", std::chrono::seconds(0), "refused 4"));
  EXPECT_EQ(log.take(), "refused 4 (and 2 more like it)\n");
}

// Each Log is its own: two logs keep separate counts of the same kind.
// The last failure of each kind, logged by every() or only noted, for the host's status: the
// latest text (cut to its limit, logged or held back alike) and how many there were, by kind.
TEST(Log, RemembersTheLastFailureOfEachKind) {
  TestLog log;
  EXPECT_TRUE(log.log()->noted().empty());
  const auto before = std::chrono::system_clock::now();
  (void)log.log()->every("send", std::chrono::hours(1), "send failed 1");
  (void)log.log()->every("send", std::chrono::hours(1), "send failed 2");  // held back
  log.log()->note("handshake", std::string(Log::noted_limit + 10, 'x'));
  log.log()->flush();
  EXPECT_EQ(log.take(), "send failed 1\n");  // note() logs nothing
  const auto noted = log.log()->noted();
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0].kind, "handshake");
  EXPECT_EQ(noted[0].text, std::string(Log::noted_limit, 'x'));
  EXPECT_EQ(noted[0].count, 1u);
  EXPECT_EQ(noted[1].kind, "send");
  EXPECT_EQ(noted[1].text, "send failed 2");
  EXPECT_EQ(noted[1].count, 2u);
  EXPECT_GE(noted[1].at, before);
}

TEST(Log, KindsAreCountedPerLog) {
  TestLog one, two;
  EXPECT_TRUE(one.log()->every("refusal", std::chrono::hours(1), "a"));
  EXPECT_TRUE(two.log()->every("refusal", std::chrono::hours(1), "b"));
}

// Logs `line` on a log written to `fd`, and waits until it is written.
void print_to(int fd, std::string_view line) {
  const auto log = Log::on_descriptor(fd);
  log->line(line);
  log->flush();
}

// What arrives on `fd` within a second, up to the first line feed.
std::string read_line(int fd) {
  std::string text;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) == 1 && ::read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') break;
  }
  return text;
}

TEST(PrintLine, StampsTheTimeOnATerminalAndNowhereElse) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  print_to(pipe_fds[1], "paired device pixel-8");
  EXPECT_EQ(read_line(pipe_fds[0]), "paired device pixel-8\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(screen, 0);
  const std::string before = local_time(std::chrono::system_clock::now());
  print_to(screen, "paired device pixel-8");
  const std::string after = local_time(std::chrono::system_clock::now());
  // The time of writing, then the line; the terminal turns the line feed into a carriage return
  // and a line feed.
  const std::string shown = read_line(terminal);
  ASSERT_GT(shown.size(), before.size()) << shown;
  const std::string stamp = shown.substr(0, before.size());
  EXPECT_TRUE(before <= stamp && stamp <= after) << shown;
  EXPECT_EQ(shown.substr(before.size()), " paired device pixel-8\r\n");
  ::close(screen);
  ::close(terminal);
}

TEST(PrintLine, LocalTimeIsDateAndSeconds) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_time(std::chrono::system_clock::time_point{}), "1970-01-01 00:00:00");
  EXPECT_EQ(local_time(std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)}),
            "2023-11-14 22:13:20");
  if (saved)
    ::setenv("TZ", before.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Throttled, PrintsAtMostOncePerIntervalAndCountsTheRest) {
  Throttled hour(std::chrono::hours(1));
  EXPECT_TRUE(hour.print("refused"));
  EXPECT_FALSE(hour.print("refused"));
  EXPECT_FALSE(hour.print("refused"));
  Throttled always(std::chrono::seconds(0));
  EXPECT_TRUE(always.print("first"));
  EXPECT_TRUE(always.print("second"));
}

TEST(DescribeFailure, GivesTheExceptionText) {
  EXPECT_EQ(describe_failure(std::make_exception_ptr(std::runtime_error("disk gone"))),
            "disk gone");
  EXPECT_EQ(describe_failure(std::make_exception_ptr(42)), "unknown failure");
}

}  // namespace
}  // namespace linkhost
