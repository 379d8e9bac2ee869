#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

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

// Runs print_line with standard error on `fd`, then puts standard error back.
void print_to(int fd, std::string_view line) {
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  print_line(line);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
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
