// The follow hub's shutdown: every child ended and reaped, every receiver told the end.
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
  // stamp_of gives pid -1 for an unreadable line, and kill(-1, 0) would address every process,
  // hence the check for a positive pid. An ended but unreaped child still counts as existing here.
  for (int pid : s.pids)
    s.gone_after.push_back(pid > 0 && gone(pid));
  std::vector<std::string> seen;
  co_await take_until_end(alice, seen);
  // Lines sent before the shutdown may still be queued, so only the last item is kept.
  // take_until_end has stored at least one item, even on a timeout.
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
    // A child still running would give 0 and an unreaped one its pid; -1 means there is no such
    // child to wait for.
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
  // The bound leaves room for the grace period that shutdown waits out before SIGKILL.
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
