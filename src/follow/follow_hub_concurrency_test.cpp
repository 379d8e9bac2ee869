// The follow hub used from several threads at once, with real child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "follow/follow_hub.hpp"
#include "follow/test_support.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;
using namespace follow_test;
using broadcast::Closed;
using broadcast::Line;

// A follow stand-in written into `dir`: records its pid in "pid-PID", waits for the file "go"
// (a few seconds at most), prints `lines` lines {"n":0}, {"n":1}, ... at once, then, when
// `linger` is set, keeps printing {"n":-1} every 20 ms for a minute at most.
std::string write_follow_script(const fs::path& dir, int lines, bool linger) {
  const auto path = dir / "follow";
  std::string body = "#!/bin/sh\n: > '" + dir.string() + "/pid-'$$\n";
  body += "i=0\nwhile [ ! -e '" + dir.string() +
          "/go' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n";
  body += "i=0\nwhile [ $i -lt " + std::to_string(lines) +
          " ]; do echo \"{\\\"n\\\":$i}\"; i=$((i+1)); done\n";
  if (linger)
    body += "i=0\nwhile [ $i -lt 3000 ]; do echo '{\"n\":-1}'; i=$((i+1)); sleep 0.02; done\n";
  EXPECT_TRUE(files::replace_file(path, body).has_value());
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::vector<int> started_pids(const fs::path& dir) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("pid-")) pids.push_back(std::stoi(name.substr(4)));
  }
  return pids;
}

bool gone(int pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// What one follower saw: the numbers of its lines in order, how many it missed, and whether it
// saw the end.
struct Follower {
  std::vector<int> numbers;
  std::uint64_t missed = 0;
  bool ended = false;
};

asio::awaitable<void> follow_to_end(broadcast::Receiver rx, Follower& f, int limit) {
  for (int i = 0; i < limit; ++i) {
    auto item = co_await receive_within(rx, 5s);
    if (!item) co_return;
    if (const auto* line = std::get_if<Line>(&*item)) {
      int n = -2;
      std::sscanf(text_of(*line).c_str(), "{\"n\":%d}", &n);
      f.numbers.push_back(n);
    } else if (const auto* lagged = std::get_if<broadcast::Lagged>(&*item)) {
      f.missed += lagged->missed;
    } else {
      f.ended = true;
      co_return;
    }
  }
}

asio::awaitable<void> fan_out(std::shared_ptr<FollowHub> hub, std::vector<Follower>& followers,
                              fs::path gate) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& f : followers) {
    auto rx = co_await hub->subscribe("alice");
    spawn_bounded(asio::make_strand(executor), follow_to_end(std::move(rx), f, 1000), 20s);
  }
  // Every subscriber is in place before the child prints.
  EXPECT_TRUE(files::touch(gate).has_value());
}

// One child's 200 lines reach all 50 subscribers, spread over four threads, in order and whole.
TEST(FollowHubAcrossThreads, OneChildFansOutToFiftySubscribers) {
  files::TestDir dir;
  constexpr int lines = 200;  // fewer than a channel holds: nobody may miss a line
  auto hub = FollowHub::create(write_follow_script(dir.path(), lines, false));
  std::vector<Follower> followers(50);
  asio::io_context context;
  spawn_bounded(asio::make_strand(context), fan_out(hub, followers, dir.path() / "go"));
  run(context, 4);

  std::vector<int> expected(lines);
  for (int n = 0; n < lines; ++n)
    expected[n] = n;
  for (std::size_t i = 0; i < followers.size(); ++i) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    EXPECT_EQ(followers[i].numbers, expected);
    EXPECT_EQ(followers[i].missed, 0u);
    EXPECT_TRUE(followers[i].ended);
  }
  EXPECT_EQ(started_pids(dir.path()).size(), 1u);
}

asio::awaitable<void> subscribe_at_once(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                        Follower& f, std::atomic<int>& subscribed) {
  auto rx = co_await hub->subscribe(endpoint);
  ++subscribed;
  co_await follow_to_end(std::move(rx), f, 1000);
}

// Subscribers of one new endpoint arriving together on several threads share one child.
TEST(FollowHubAcrossThreads, SimultaneousFirstSubscribersShareOneChild) {
  files::TestDir dir;
  auto hub = FollowHub::create(write_follow_script(dir.path(), 20, false));
  std::vector<Follower> followers(40);
  std::atomic<int> subscribed = 0;
  asio::io_context context;
  for (auto& f : followers)
    spawn_bounded(asio::make_strand(context), subscribe_at_once(hub, "alice", f, subscribed), 20s);
  std::thread gate([&] {
    // The child cannot end before the gate opens, so every subscriber joins its follow.
    for (int i = 0; i < 1000 && subscribed < int(followers.size()); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(files::touch(dir.path() / "go").has_value());
  });
  run(context, 4);
  gate.join();
  EXPECT_EQ(started_pids(dir.path()).size(), 1u);
  for (const auto& f : followers) {
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.numbers.size() + f.missed, 20u);
  }
}

asio::awaitable<void> churn(std::shared_ptr<FollowHub> hub, std::string endpoint, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto rx = co_await hub->subscribe(endpoint);
    Follower f;
    co_await follow_to_end(std::move(rx), f, 3);
  }
}

asio::awaitable<void> shut_down_later(std::shared_ptr<FollowHub> hub, fs::path gate, bool& done) {
  EXPECT_TRUE(files::touch(gate).has_value());
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_await hub->shutdown();
  done = true;
}

// Subscribers come and go on several threads while shutdown runs: afterwards no follow child
// is left, whichever moment each was started at.
TEST(FollowHubAcrossThreads, ShutdownDuringChurnLeavesNoChild) {
  files::TestDir dir;
  auto hub = FollowHub::create(write_follow_script(dir.path(), 5, true));
  asio::io_context context;
  const std::vector<std::string> endpoints = {"alice", "bob", "carol", "dave"};
  for (int k = 0; k < 12; ++k)
    spawn_bounded(asio::make_strand(context), churn(hub, endpoints[k % endpoints.size()], 40), 20s);
  bool done = false;
  spawn_bounded(asio::make_strand(context), shut_down_later(hub, dir.path() / "go", done), 20s);
  run(context, 4);
  EXPECT_TRUE(done);
  const auto pids = started_pids(dir.path());
  EXPECT_FALSE(pids.empty());
  for (int pid : pids)
    EXPECT_TRUE(gone(pid)) << "pid " << pid;
}

}  // namespace
}  // namespace linkhost
