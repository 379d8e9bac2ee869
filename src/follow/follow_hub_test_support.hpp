// Helpers for the follow hub's tests: what a receiver got, in words, and stand-ins for the follow
// tool written into a scratch directory.
//
//   Scripts scripts;
//   auto hub = FollowHub::create(scripts.forever());
//   std::vector<std::string> seen;
//   co_await take_until_end(rx, seen);   // {"{\"pid\":...}", ..., "end"}
#pragma once

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "follow/channel.hpp"
#include "follow/test_support.hpp"
#include "testing/dir.hpp"

namespace linkhost::follow_test {

namespace fs = std::filesystem;
using broadcast::Closed;
using broadcast::Lagged;
using broadcast::Line;
using broadcast::Received;

inline std::string describe(const Received& item) {
  if (const auto* line = std::get_if<Line>(&item)) return text_of(*line);
  if (const auto* lagged = std::get_if<Lagged>(&item))
    return "missed " + std::to_string(lagged->missed);
  return "end";
}

// The error line that ends a follow whose child printed a line too long for a frame.
inline const std::string too_long_line =
    R"({"error":"digest --follow: a line too long for a frame of 1048576 bytes"})";

// Takes items until the end (or `limit` items), each within a few seconds; "timeout" marks a
// wait that lasted longer.
inline asio::awaitable<void> take_until_end(broadcast::Receiver& rx, std::vector<std::string>& seen,
                                            int limit = 1000) {
  for (int i = 0; i < limit; ++i) {
    auto item = co_await receive_within(rx, 5s);
    seen.push_back(item ? describe(*item) : "timeout");
    if (!item || std::holds_alternative<Closed>(*item)) co_return;
  }
}

// The next line of `rx`, skipping missed-line notices; empty at the end or after a long wait.
inline asio::awaitable<std::string> next_line(broadcast::Receiver& rx) {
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

inline Stamp stamp_of(const std::string& line) {
  Stamp s;
  if (std::sscanf(line.c_str(), "{\"pid\":%d,\"n\":%d}", &s.pid, &s.n) != 2) return {};
  return s;
}

inline bool gone(int pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Waits, polling, until `pid` has ended and been reaped; false after a few seconds.
inline asio::awaitable<bool> eventually_gone(int pid) {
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

}  // namespace linkhost::follow_test
